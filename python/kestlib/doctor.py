"""kest doctor: checks what a session needs on this machine.

Each check gives OK, WARN or FAIL, what it found and, where something is
wrong, the command that fixes it. The exit status of ``kest doctor`` tells the
state (see :data:`EXIT_STATUS`).

The USB checks read sysfs: an FT245R USB FIFO bridge (vendor 0403, product
6001) on the bus, the kernel's ftdi_sio driver bound to it or not, the udev
rule, the access of the current user to the device node and the latency timer.
``root`` puts /sys, /dev and the udev folders under another folder (tests,
containers).

Checking the settings file calls the library (any thread, not thread-checked),
which creates the data folder and the settings file when they are missing, as
its first use in any program does.
"""

import ctypes
import errno
import os
import pathlib
import socket
import stat
import subprocess
import tempfile
from collections import namedtuple

from . import _docs, _library, codes
from .emulator import find_program
from .errors import LibraryError

OK, WARN, FAIL = "OK", "WARN", "FAIL"

EXIT_READY = 0
EXIT_FAILED = 1
EXIT_NO_DEVICE = 2
EXIT_WARNINGS = 3
EXIT_STATUS = {
    EXIT_READY: "every check OK: the library is usable and an ENS USB bridge is ready",
    EXIT_FAILED: "at least one check FAILed",
    EXIT_NO_DEVICE: "no FAIL, but no ENS USB bridge is attached (WiFi sessions and the emulator work)",
    EXIT_WARNINGS: "no FAIL, a bridge is attached, but some check WARNs",
}

VENDOR_ID, PRODUCT_ID = "0403", "6001"
BRIDGE_DESCRIPTION = "FT245R USB FIFO"
UDEV_RULE = "60-kest-ens.rules"
DEFAULT_PORT = 49998
LIBRARY_LATENCY_MS = 2

Check = namedtuple("Check", "status name detail fix")
Check.__new__.__defaults__ = ("",)
Check.__doc__ = (
    "One check's outcome: status (OK, WARN, FAIL), name, what was found, the fixing command."
)

_SOURCE_ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def data_folder(env=os.environ):
    """The library's data folder: $KEST_DATA_DIR, else
    ${XDG_DATA_HOME:-$HOME/.local/share}/KestWiFiServer."""
    if env.get("KEST_DATA_DIR"):
        return pathlib.Path(env["KEST_DATA_DIR"])
    base = env.get("XDG_DATA_HOME") or os.path.join(env.get("HOME") or ".", ".local", "share")
    return pathlib.Path(base) / "KestWiFiServer"


def certificate_folder(env=os.environ):
    """${KEST_CERT_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/kest/certs}."""
    if env.get("KEST_CERT_DIR"):
        return pathlib.Path(env["KEST_CERT_DIR"])
    base = env.get("XDG_CONFIG_HOME") or os.path.join(env.get("HOME") or ".", ".config")
    return pathlib.Path(base) / "kest" / "certs"


def _read(path, default=None):
    try:
        return pathlib.Path(path).read_text(errors="replace").strip()
    except OSError:
        return default


UsbDevice = namedtuple("UsbDevice", "sysfs name product serial busnum devnum")


def usb_bridges(root="/"):
    """The 0403:6001 devices in sysfs (None when sysfs has no USB bus)."""
    bus = pathlib.Path(root, "sys/bus/usb/devices")
    if not bus.is_dir():
        return None
    found = []
    for entry in sorted(bus.iterdir()):
        if ":" in entry.name:
            continue  # an interface, not a device
        if _read(entry / "idVendor") != VENDOR_ID or _read(entry / "idProduct") != PRODUCT_ID:
            continue
        busnum, devnum = _read(entry / "busnum", "0"), _read(entry / "devnum", "0")
        found.append(
            UsbDevice(
                entry.resolve() if entry.is_symlink() else entry,
                entry.name,
                _read(entry / "product", ""),
                _read(entry / "serial", ""),
                int(busnum) if busnum.isdigit() else 0,
                int(devnum) if devnum.isdigit() else 0,
            )
        )
    return found


def _interfaces(device):
    return sorted(
        p for p in pathlib.Path(device.sysfs).iterdir() if p.name.startswith(device.name + ":")
    )


def _driver(interface):
    link = interface / "driver"
    return os.path.basename(os.readlink(link)) if link.is_symlink() else None


class Doctor:
    """The checks. ``port``: the WiFi port to test (default 49998);
    ``listen_address``: default $KEST_WIFI_LISTEN_ADDRESS, else every address."""

    def __init__(self, root="/", port=None, listen_address=None, env=None):
        self.root = root
        self.env = os.environ if env is None else env
        self.port = DEFAULT_PORT if port is None else int(port)
        self.listen_address = (
            listen_address
            if listen_address is not None
            else self.env.get("KEST_WIFI_LISTEN_ADDRESS", "")
        )
        self.lib = None
        self.bridges = []

    def run(self):
        """Runs every check; returns the list of :class:`Check`."""
        out = []
        for step in (
            self.check_library,
            self.check_emulator,
            self.check_data_folder,
            self.check_settings,
            self.check_certificate_stores,
            self.check_private_keys,
            self.check_usb_bus,
            self.check_kernel_driver,
            self.check_udev_rule,
            self.check_device_access,
            self.check_latency_timer,
            self.check_wifi_port,
        ):
            out.extend(step())
        return out

    @staticmethod
    def exit_status(checks, bridges):
        if any(c.status == FAIL for c in checks):
            return EXIT_FAILED
        if not bridges:
            return EXIT_NO_DEVICE
        if any(c.status == WARN for c in checks):
            return EXIT_WARNINGS
        return EXIT_READY

    # -- library, emulator, files ------------------------------------------

    def check_library(self):
        try:
            self.lib = _library.load()
        except LibraryError as e:
            return [
                Check(
                    FAIL,
                    "library",
                    str(e),
                    "sudo apt install libkestlib1   (or: export KEST_LIB_PATH=/path/to/libKestLib.so)",
                )
            ]
        v = (
            ".".join(map(str, self.lib.version))
            if self.lib.version
            else "version not in the file name"
        )
        return [
            Check(OK, "library", f"{self.lib.path} ({v}, {self.lib.soname}; {self.lib.found_by})")
        ]

    def check_emulator(self):
        program = find_program()
        fix = "sudo apt install libkestlib1   (or: export KEST_SIM_PATH=/path/to/kest-ens-sim)"
        if not program:
            return [
                Check(
                    WARN, "emulator", "kest-ens-sim not found (needed only without a device)", fix
                )
            ]
        try:
            r = subprocess.run(
                [program, "--help"], capture_output=True, timeout=10, stdin=subprocess.DEVNULL
            )
        except (OSError, subprocess.TimeoutExpired) as e:
            return [Check(FAIL, "emulator", f"{program} does not run: {e}", f"ldd {program}")]
        if r.returncode != 0:
            return [
                Check(
                    FAIL,
                    "emulator",
                    f"{program} --help exits with {r.returncode}",
                    f"ldd {program}",
                )
            ]
        return [Check(OK, "emulator", program)]

    def check_data_folder(self):
        folder = data_folder(self.env)
        fix_env = "export KEST_DATA_DIR=/a/writable/folder"
        if folder.exists() and not folder.is_dir():
            return [
                Check(FAIL, "data folder", f"{folder} is not a folder", f"mv {folder} {folder}.old")
            ]
        if folder.is_dir():
            try:
                with tempfile.TemporaryFile(dir=folder):
                    pass
            except OSError as e:
                return [
                    Check(
                        FAIL,
                        "data folder",
                        f"{folder} is not writable: {e.strerror}",
                        f"chmod u+rwx {folder}   (or: {fix_env})",
                    )
                ]
            return [Check(OK, "data folder", f"{folder} writable")]
        parent = folder.parent
        while not parent.exists() and parent != parent.parent:
            parent = parent.parent
        if os.access(parent, os.W_OK | os.X_OK):
            return [Check(OK, "data folder", f"{folder} (created at the library's first use)")]
        return [
            Check(
                FAIL,
                "data folder",
                f"{folder} cannot be created in {parent}",
                f"mkdir -p {folder}   (or: {fix_env})",
            )
        ]

    def check_settings(self):
        path = data_folder(self.env) / "TestKestLib.ini"
        if self.lib is None:
            return [
                Check(WARN, "settings file", f"{path} not checked: the library is not loadable")
            ]
        out = ctypes.c_char_p()
        rc = self.lib.call("getConfigurableConstantValue", b"IpPort", ctypes.byref(out))
        if codes.is_error(rc) and rc != codes.INI_FILE_PARAMETER_NOT_FOUND_ERROR:
            return [
                Check(
                    FAIL,
                    "settings file",
                    f"{path}: {self.lib.debug_string() or codes.name_of(rc)}",
                    f"mv {path} {path}.broken   (the library writes a new one; "
                    f"{_docs.document('settings.md')})",
                )
            ]
        return [Check(OK, "settings file", f"{path} loads")]

    def check_certificate_stores(self):
        folder = certificate_folder(self.env)
        missing = [s for s in ("Root", "CA", "My") if not (folder / s).is_dir()]
        if missing:
            what = (
                "no certificate stores"
                if len(missing) == 3
                else "missing store " + ", ".join(missing)
            )
            return [
                Check(
                    WARN,
                    "certificate stores",
                    f"{folder}: {what} (only the secure connection needs them)",
                    "mkdir -p -m 700 " + " ".join(str(folder / s) for s in missing),
                )
            ]
        return [Check(OK, "certificate stores", f"{folder}/Root, CA, My")]

    def check_private_keys(self):
        folder = certificate_folder(self.env)
        keys, exposed = 0, []
        for store in ("", "Root", "CA", "My"):
            d = folder / store
            if not d.is_dir():
                continue
            for f in sorted(d.iterdir()):
                if not f.is_file() or not _is_private_key(f):
                    continue
                keys += 1
                st = f.stat()
                if st.st_mode & 0o077 or st.st_uid != os.getuid():
                    exposed.append((f, st))
        if exposed:
            names = " ".join(str(f) for f, _ in exposed)
            detail = ", ".join(
                f"{f} (mode {stat.S_IMODE(st.st_mode):04o}, uid {st.st_uid})" for f, st in exposed
            )
            fix = f"chmod 600 {names}"
            if any(st.st_uid != os.getuid() for _, st in exposed):
                fix = f"sudo chown $(id -u) {names} && " + fix
            return [Check(FAIL, "private keys", f"not owner-only: {detail}", fix)]
        if not keys:
            return [Check(OK, "private keys", f"none in {folder}")]
        return [Check(OK, "private keys", f"{keys} in {folder}, owner-only")]

    # -- USB -------------------------------------------------------------------

    def check_usb_bus(self):
        found = usb_bridges(self.root)
        where = "lsusb -d 0403:6001"
        if found is None:
            self.bridges = []
            return [
                Check(
                    WARN,
                    "USB device",
                    f"no USB bus in {pathlib.Path(self.root, 'sys/bus/usb')}, so no ENS USB bridge "
                    "(a container without the host's /sys?)",
                    where,
                )
            ]
        self.bridges = [d for d in found if d.product == BRIDGE_DESCRIPTION]
        others = [d for d in found if d.product != BRIDGE_DESCRIPTION]
        out = []
        for d in others:
            out.append(
                Check(
                    WARN,
                    "USB device",
                    f'{d.name}: 0403:6001 "{d.product}" is not an ENS bridge (the library opens only '
                    f'"{BRIDGE_DESCRIPTION}")',
                )
            )
        if not self.bridges:
            out.append(
                Check(
                    WARN,
                    "USB device",
                    f"no {BRIDGE_DESCRIPTION} (0403:6001) on the USB bus: connect the ENS's USB cable and "
                    "switch the ENS on (WiFi sessions and the emulator need no USB device)",
                    where,
                )
            )
            return out
        for d in self.bridges:
            out.append(
                Check(OK, "USB device", f"{BRIDGE_DESCRIPTION} {d.name}, serial {d.serial or '?'}")
            )
        return out

    def _per_bridge(self, name, fn):
        if not self.bridges:
            return [Check(WARN, name, "not checked: no ENS USB bridge attached")]
        return [fn(d) for d in self.bridges]

    def check_kernel_driver(self):
        def one(d):
            held = [i.name for i in _interfaces(d) if _driver(i) == "ftdi_sio"]
            if held:
                return Check(
                    WARN,
                    "ftdi_sio",
                    f"the kernel's ftdi_sio holds {', '.join(held)} (the library detaches it when it opens "
                    "the bridge, which needs write access to the device node)",
                    " && ".join(
                        f"echo -n {i} | sudo tee /sys/bus/usb/drivers/ftdi_sio/unbind" for i in held
                    ),
                )
            return Check(OK, "ftdi_sio", f"{d.name}: not bound")

        return self._per_bridge("ftdi_sio", one)

    def _rule_dirs(self):
        return [
            pathlib.Path(self.root, p)
            for p in (
                "etc/udev/rules.d",
                "run/udev/rules.d",
                "usr/lib/udev/rules.d",
                "lib/udev/rules.d",
            )
        ]

    def check_udev_rule(self):
        for d in self._rule_dirs():
            if (d / UDEV_RULE).is_file():
                return [Check(OK, "udev rule", str(d / UDEV_RULE))]
        for d in self._rule_dirs():
            if not d.is_dir():
                continue
            for f in sorted(d.glob("*.rules")):
                text = _read(f, "")
                if VENDOR_ID in text and PRODUCT_ID in text:
                    return [
                        Check(
                            OK, "udev rule", f"{f} names 0403:6001 ({UDEV_RULE} is not installed)"
                        )
                    ]
        source = _SOURCE_ROOT / "packaging" / "udev" / UDEV_RULE
        copy = (
            f"sudo install -m 644 {source} /etc/udev/rules.d/"
            if source.is_file()
            else f"sudo apt install libkestlib1   (or copy packaging/udev/{UDEV_RULE} of the sources to /etc/udev/rules.d/)"
        )
        return [
            Check(
                WARN,
                "udev rule",
                f"{UDEV_RULE} not installed: only root may open the bridge",
                f"{copy} && sudo udevadm control --reload-rules && sudo udevadm trigger",
            )
        ]

    def check_device_access(self):
        def one(d):
            node = pathlib.Path(self.root, "dev/bus/usb", f"{d.busnum:03d}", f"{d.devnum:03d}")
            if not node.exists():
                return Check(WARN, "device access", f"{node} missing (no /dev/bus/usb here?)", "")
            if os.access(node, os.R_OK | os.W_OK):
                return Check(OK, "device access", f"{node} read/write")
            st = node.stat()
            return Check(
                FAIL,
                "device access",
                f"no read/write access to {node} (uid {st.st_uid}, gid {st.st_gid}, mode {stat.S_IMODE(st.st_mode):04o})",
                "install the udev rule (above) and plug the ENS in again, or: sudo usermod -aG plugdev $USER "
                "(then log in again)",
            )

        return self._per_bridge("device access", one)

    def check_latency_timer(self):
        def one(d):
            for i in _interfaces(d):
                for timer in sorted(i.glob("tty*/latency_timer")):
                    value = _read(timer, "")
                    if value.isdigit() and int(value) > LIBRARY_LATENCY_MS:
                        return Check(
                            WARN,
                            "latency timer",
                            f"{value} ms while ftdi_sio holds the bridge (the library sets "
                            f"{LIBRARY_LATENCY_MS} ms when it opens it)",
                            f"echo {LIBRARY_LATENCY_MS} | sudo tee {timer}",
                        )
                    if value.isdigit():
                        return Check(OK, "latency timer", f"{value} ms")
            return Check(
                OK,
                "latency timer",
                f"set to {LIBRARY_LATENCY_MS} ms by the library when it opens the bridge",
            )

        return self._per_bridge("latency timer", one)

    # -- WiFi ------------------------------------------------------------------

    def check_wifi_port(self):
        address = self.listen_address or "0.0.0.0"
        where = f"{address}:{self.port}"
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            # As the library's server socket does, so TIME_WAIT leftovers do not count.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, self.port))
            s.listen(1)
        except OverflowError:
            return [
                Check(FAIL, "WiFi port", f"{self.port} is not a port", "use a port of 0 to 65535")
            ]
        except OSError as e:
            num = e.errno
            if num == errno.EADDRINUSE:
                fix = f"ss -ltnp 'sport = :{self.port}'   (see who holds it; or use another port: kest session --port N)"
                return [Check(FAIL, "WiFi port", f"{where} is in use", fix)]
            if num == errno.EADDRNOTAVAIL or isinstance(e, socket.gaierror):
                return [
                    Check(
                        FAIL,
                        "WiFi port",
                        f"cannot listen on {where}: {e}",
                        "export KEST_WIFI_LISTEN_ADDRESS=<an IPv4 address of this host, see: ip -4 addr>",
                    )
                ]
            return [
                Check(
                    FAIL,
                    "WiFi port",
                    f"cannot listen on {where}: {e.strerror or e}",
                    "use a port of 1024 or above",
                )
            ]
        finally:
            s.close()
        return [Check(OK, "WiFi port", f"{where} free")]


def _is_private_key(path):
    if path.suffix == ".key":
        return True
    try:
        with open(path, "rb") as f:
            return b"PRIVATE KEY" in f.read(8192)
    except OSError:
        return False


def format_checks(checks):
    """The report's lines: status, check, what was found; "fix:" lines below."""
    width = max((len(c.name) for c in checks), default=0)
    lines = []
    for c in checks:
        lines.append(f"{c.status:<4}  {c.name:<{width}}  {c.detail}")
        if c.fix and c.status != OK:
            lines.append(f"{'':<4}  {'':<{width}}  fix: {c.fix}")
    return lines
