// A port watcher for Python: its events go to one Python callable.
#ifndef UARTIX_PYTHON_WATCHER_H
#define UARTIX_PYTHON_WATCHER_H

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "Bridge.h"
#include "Uartix/SerialPortWatcher.h"

namespace uartix_python
{

// A port watcher whose events go to one Python callable, as
// (appeared, record) on the watcher's thread.
class Watcher : public sigslot::has_slots<sigslot::multi_threaded_local>
{
public:
    explicit Watcher(py::object dispatch)
        : m_dispatch(std::make_shared<Callback>()), m_watcher(std::make_unique<tovenar::UartixWatcher>())
    {
        m_dispatch->replace(std::move(dispatch));
        m_watcher->portAppeared.connect(this, &Watcher::onAppeared);
        m_watcher->portDisappeared.connect(this, &Watcher::onDisappeared);
    }

    ~Watcher() override
    {
        // Its thread may be waiting for the GIL to report an event.
        py::gil_scoped_release release;
        m_watcher.reset();
    }

    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    bool start()
    {
        py::gil_scoped_release release;
        return m_watcher->start();
    }

    void stop()
    {
        py::gil_scoped_release release;
        m_watcher->stop();
    }

    bool isRunning() const { return m_watcher->isRunning(); }

    py::list ports() const { return infosToList(m_watcher->portInfos()); }

    void onAppeared(const tovenar::SerialPortInfo& info) { report(true, info); }
    void onDisappeared(const tovenar::SerialPortInfo& info) { report(false, info); }

private:
    struct Event
    {
        bool appeared;
        const tovenar::SerialPortInfo& info;
    };

    static py::tuple eventArgs(const void* event)
    {
        const auto& e = *static_cast<const Event*>(event);
        return py::make_tuple(e.appeared, infoToDict(e.info));
    }

    void report(bool appeared, const tovenar::SerialPortInfo& info)
    {
        const Event event{appeared, info};
        callFromLibraryThread(m_dispatch, "uartix watcher callback", &Watcher::eventArgs, &event);
    }

    std::shared_ptr<Callback> m_dispatch;
    std::unique_ptr<tovenar::UartixWatcher> m_watcher;
};

} // namespace uartix_python

#endif // UARTIX_PYTHON_WATCHER_H
