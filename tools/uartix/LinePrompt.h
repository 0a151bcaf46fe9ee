// A one-line question inside `uartix term` (Ctrl-T s): the keys typed are
// collected here instead of going to the port, until Enter or Esc.
#ifndef UARTIX_TOOL_LINEPROMPT_H
#define UARTIX_TOOL_LINEPROMPT_H

#include <string>

class LinePrompt
{
public:
    enum class State
    {
        Idle,
        Editing,
        Done,     ///< Enter: answer() holds the line
        Cancelled ///< Esc or Ctrl-C
    };

    void start() { m_state = State::Editing; m_answer.clear(); }
    bool active() const { return m_state == State::Editing; }

    /// Takes one key; @p echo gets what to show for it (the key, or the
    /// erase of one for Backspace).
    State feed(char key, std::string& echo);

    const std::string& answer() const { return m_answer; }
    void finish() { m_state = State::Idle; }

private:
    State m_state = State::Idle;
    std::string m_answer;
};

#endif // UARTIX_TOOL_LINEPROMPT_H
