// What the package's C++ classes share: Python callables that the
// library's threads call, and port records as Python dictionaries.
#ifndef UARTIX_PYTHON_BRIDGE_H
#define UARTIX_PYTHON_BRIDGE_H

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Uartix/SerialPortInfo.h"

namespace uartix_python
{

namespace py = pybind11;


// A Python callable that the library's threads call. The callable is
// read and replaced with the GIL held; the flag lets a thread skip taking
// the GIL while there is none (readReady comes for every received chunk).
struct Callback
{
    py::object callable = py::none();
    std::atomic<bool> set{false};

    void replace(py::object f)
    {
        set.store(!f.is_none());
        callable = std::move(f);
    }
};

// Runs a callback on one of the library's threads. An exception it raises
// is reported as Python reports an unraisable error: printed, never lost,
// never fatal to the thread that called it.
inline void callFromLibraryThread(const std::shared_ptr<Callback>& callback, const char* where,
                           py::tuple (*makeArgs)(const void*) = nullptr, const void* context = nullptr)
{
    if (!callback || !callback->set.load() || !Py_IsInitialized())
        return;
    py::gil_scoped_acquire gil;
    if (callback->callable.is_none())
        return;
    try
    {
        if (makeArgs)
            callback->callable(*makeArgs(context));
        else
            callback->callable();
    }
    catch (py::error_already_set& error)
    {
        error.discard_as_unraisable(where);
    }
}

inline py::dict infoToDict(const tovenar::SerialPortInfo& info)
{
    py::dict d;
    d["device"] = info.portName;
    d["description"] = info.description;
    d["kind"] = static_cast<int>(info.kind);
    d["vid"] = info.vendorId == tovenar::NoUsbId ? py::object(py::none()) : py::object(py::int_(info.vendorId));
    d["pid"] = info.productId == tovenar::NoUsbId ? py::object(py::none()) : py::object(py::int_(info.productId));
    d["serial_number"] = info.serialNumber;
    d["manufacturer"] = info.manufacturer;
    d["product"] = info.product;
    d["interface"] = info.interfaceNumber == tovenar::NoUsbId ? py::object(py::none())
                                                              : py::object(py::int_(info.interfaceNumber));
    d["driver"] = info.driver;
    d["location"] = info.location;
    d["by_id"] = info.byIdPath;
    return d;
}

inline py::list infosToList(const std::vector<tovenar::SerialPortInfo>& infos)
{
    py::list out;
    for (const auto& info : infos)
        out.append(infoToDict(info));
    return out;
}

} // namespace uartix_python

#endif // UARTIX_PYTHON_BRIDGE_H
