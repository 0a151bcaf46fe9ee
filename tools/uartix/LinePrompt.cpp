/*
 * Each key either edits the answer or ends the prompt, and the resulting state is returned so the
 * caller knows when to stop feeding keys.
 */
#include "LinePrompt.h"

LinePrompt::State LinePrompt::feed(char key, std::string& echo)
{
    echo.clear();
    switch (key)
    {
    case '\r':
    case '\n':
        m_state = State::Done;
        break;
    case 0x1B: // Esc
    case 0x03: // Ctrl-C
        m_state = State::Cancelled;
        break;
    case 0x7F:
    case '\b':
        if (!m_answer.empty())
        {
            m_answer.pop_back();
            echo = "\b \b";
        }
        break;
    default:
        // The cast keeps bytes from 0x80 up, which are negative where char is signed; other
        // control keys are ignored.
        if (static_cast<unsigned char>(key) >= 0x20)
        {
            m_answer += key;
            echo = std::string(1, key);
        }
        break;
    }
    return m_state;
}
