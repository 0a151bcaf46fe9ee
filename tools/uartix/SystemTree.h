// Where `doctor` and `udev-rule` read the machine: sysfs, /proc, /dev, the
// udev rules and the udev database. Each root can be moved by an environment
// variable, for the tests' fake trees (UARTIX_SYSFS_ROOT, UARTIX_PROC_ROOT,
// UARTIX_DEV_ROOT, UARTIX_UDEV_RULES_DIRS, UARTIX_UDEV_DB_DIR,
// UARTIX_LOCK_DIRS; the lists are colon-separated). Paths shown to the user
// are the machine's own (/dev/..., /sys/...), whatever was read, but for
// lock files, named where they were found.
#ifndef UARTIX_TOOL_SYSTEMTREE_H
#define UARTIX_TOOL_SYSTEMTREE_H

#include <string>
#include <vector>

#include "Uartix/SerialPort_global.h"

class SystemTree
{
public:
    /// The machine's folders, each moved where its variable says.
    SystemTree();

    const std::string& sysfs() const { return m_sysfs; }
    const std::string& dev() const { return m_dev; }
    std::string sys(const std::string& relative) const { return m_sysfs + "/" + relative; }
    std::string proc(const std::string& relative) const { return m_proc + "/" + relative; }
    std::string devFile(const std::string& relative) const { return m_dev + "/" + relative; }
    /// Rules folders in udev's order of precedence.
    const std::vector<std::string>& rulesDirs() const { return m_rulesDirs; }
    std::string udevDb(const std::string& relative) const { return m_udevDb + "/" + relative; }
    const std::vector<std::string>& lockDirs() const { return m_lockDirs; }

    /// The kernel name PORT stands for: the target of a by-id link (given
    /// by path or bare name), else the last part of the path.
    std::string kernelName(const std::string& port) const;
    /// The port's identity from sysfs, opening nothing; false when sysfs
    /// has no tty of that name.
    bool describe(const std::string& name, tovenar::SerialPortInfo& info) const;
    /// The group that owns /dev/<name>, or empty when it is missing.
    std::string nodeGroup(const std::string& name) const;

    /// The file's text, empty when it cannot be read; at most @p limit bytes.
    static std::string read(const std::string& path, size_t limit = 1 << 20);
    /// The first line of a file, without its newline.
    static std::string firstLine(const std::string& path);
    static std::string linkTarget(const std::string& path);
    /// Names in a folder, sorted, without "." and "..".
    static std::vector<std::string> list(const std::string& dir);
    static bool exists(const std::string& path);
    static std::string lastComponent(const std::string& path);
    static std::string hexId(int id);

private:
    std::string m_sysfs;
    std::string m_proc;
    std::string m_dev;
    std::vector<std::string> m_rulesDirs;
    std::string m_udevDb;
    std::vector<std::string> m_lockDirs;
};

#endif // UARTIX_TOOL_SYSTEMTREE_H
