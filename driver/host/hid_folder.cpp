/*
 * Makes the virtual gamepads' folder with mode 0700 when missing, then checks whatever is at the
 * path with lstat so that a symbolic link is seen rather than followed. It refuses a non-folder,
 * one owned by another user, or one writable by group or others.
 */
#include "driver/host/hid_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ombrafell_driver::host {

using ombrafell_stream::Error;

ombrafell_stream::Status prepare_hid_folder(const std::string& path) {
    // An existing folder is accepted here and judged by the checks below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error::from_errno(errno).context("making the virtual gamepads' folder " + path);
    }
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) {
        return Error::from_errno(errno).context("checking the virtual gamepads' folder " + path);
    }
    const char* fault = nullptr;
    if (S_ISLNK(info.st_mode)) {
        fault = "it is a symbolic link";
    } else if (!S_ISDIR(info.st_mode)) {
        fault = "it is not a folder";
    } else if (info.st_uid != ::geteuid()) {
        fault = "it belongs to another user";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fault = "other users can write to it";
    }
    if (fault != nullptr) return Error(fault).context("the virtual gamepads' folder " + path + " is not safe to use");
    return {};
}

}  // namespace ombrafell_driver::host
