#pragma once
// The folder of virtual USB bridges. The device emulator (kest-ens-sim --usb
// SERIAL) serves the bridge's raw FIFO byte stream on the UNIX-domain stream
// socket <dir>/<SERIAL>.sock; the library lists the *.sock files there as FT245R
// bridges (serial = file stem) and connects to the one it opens.
//
// <dir> is $KEST_VIRTUAL_USB_DIR when set, else $XDG_RUNTIME_DIR/kest-usb when
// XDG_RUNTIME_DIR is set, else /tmp/kest-usb-<uid>. The folder must belong to the
// user and be closed to group and others (mode 0700): anyone who can reach a
// socket there could drive the device.

#include <string>

namespace KestLib {

// The folder's path (no trailing '/'), without touching the file system.
std::string virtualUsbDirPath();

// The folder's path, created with mode 0700 when missing (parents included).
// Throws KestError when it cannot be created, is not a directory (a symbolic
// link is refused), belongs to another user or is open to group or others.
std::string virtualUsbDir();

// Checks an existing folder by the rules above; "" when safe, else the reason.
std::string checkVirtualUsbDir(const std::string& path);

}  // namespace KestLib
