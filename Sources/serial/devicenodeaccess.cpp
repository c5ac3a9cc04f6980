/*
 * Judges access to a node from stat() and access() alone, without opening it. The verdict starts
 * as Unknown and changes only on a clear answer; the group is filled in first, so a Denied result
 * carries it too.
 */
#include "devicenodeaccess.h"

#include <cerrno>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QString groupName(gid_t gid)
{
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 4096);
    group entry{};
    group *found = nullptr;
    int error = 0;
    // ERANGE means the entry did not fit, so the buffer doubles (4096, 8192 and so on). An
    // unlisted gid can return 0 with found null, hence both tests below.
    while ((error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return error == 0 && found ? QString::fromLocal8Bit(found->gr_name) : QString::number(gid);
}

} // namespace

DeviceNodeAccess DeviceNodeAccess::check(const QString &path)
{
    DeviceNodeAccess access;
    const QByteArray node = path.toLocal8Bit();
    struct stat status
    {
    };
    if (::stat(node.constData(), &status) < 0)
        return access;
    access.m_group = groupName(status.st_gid);
    // Both bits are needed: mode 0640 gives false.
    access.m_groupMayReadWrite = (status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (::access(node.constData(), R_OK | W_OK) == 0)
        access.m_verdict = Verdict::Allowed;
    else if (errno == EACCES || errno == EPERM)
        access.m_verdict = Verdict::Denied;
    return access;
}
