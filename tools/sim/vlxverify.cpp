// VLXverify-dummy: VLXverify on a virtual drive. It runs the same comparison as VLXverify
// on what the drive's disc.img holds, reading the session the drive's state names as the
// last one, so a disc that was written wrong (or changed afterwards) fails as it would
// in a real drive.
//
//   VLXverify-dummy -readISOHeader start node
//   VLXverify-dummy [maxSpeed=n] [session=n] source node   (source may be another drive's node)
//
// A device or source that names no virtual drive is opened as VLXverify opens it.
// Faults acted out: hang, no-medium and tray-open (print "No medium found"), corrupt (the
// disc was damaged after writing: the first byte of every file the last session wrote
// is changed in disc.img, for good, before the disc is read).
#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "tools/sim/SimCore.h"
#include "tools/verify/Compare.h"
#include "tools/verify/VerifyMain.h"

using namespace zedsim;

namespace {

std::unique_ptr<isoverify::OpenedDisc> openImage(const Drive& drive) {
    auto d = std::make_unique<isoverify::OpenedDisc>();
    d->isDisc = true;
    d->fd = ::open(drive.imagePath().c_str(), O_RDONLY | O_CLOEXEC);
    if (d->fd < 0) {
        d->error = std::strerror(errno);
        return d;
    }
    d->data = std::make_unique<isoverify::FdSource>(d->fd);
    return d;
}

// The corrupt fault: flips the first byte of each file whose data the session at
// `session` wrote (files carried over from earlier sessions lie before its directories).
void damageFiles(const Drive& drive, int64_t session) {
    Drive::Lock guard = drive.lock();
    Fd fd(::open(drive.imagePath().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) throw SimError("cannot open " + drive.imagePath() + ": " + std::strerror(errno));
    std::vector<int64_t> offsets;
    try {
        isoverify::FdSource source(fd.get());
        isoverify::IsoReader reader(source, session);
        reader.open();
        isoverify::IsoEntry e;
        while (reader.next(e))
            if (e.dataOffset >= reader.volume().rootExtent * isoverify::kBlock) offsets.push_back(e.dataOffset);
    } catch (const isoverify::IsoError&) {
        return;  // nothing readable to damage
    }
    for (int64_t at : offsets) {
        unsigned char b = 0;
        if (::pread(fd.get(), &b, 1, at) != 1) continue;
        b ^= 0xff;
        if (::pwrite(fd.get(), &b, 1, at) != 1) throw SimError("cannot write " + drive.imagePath());
    }
}

// The drive's medium as a reading drive sees it: none with the tray open or a fault;
// a rewritable DVD grown in place shows one file system from block 0, other media their
// last session.
std::unique_ptr<isoverify::OpenedDisc> openDrive(const Drive& drive, bool actFaults, bool comparing) {
    MediumState s = drive.readState();
    bool gone = actFaults && (drive.takeFault("no-medium") || drive.takeFault("tray-open"));
    if (gone || !s.present() || s.trayOpen) {
        auto d = std::make_unique<isoverify::OpenedDisc>();
        d->noMedium = true;
        return d;
    }
    int64_t session = s.overwritable() ? 0 : s.lastSessionStart();
    if (actFaults && comparing && drive.takeFault("corrupt")) damageFiles(drive, session);
    std::unique_ptr<isoverify::OpenedDisc> d = openImage(drive);
    d->lastSession = session;
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<SimulationDir> sim;
    try {
        if (!args.empty() && args.back()[0] != '-') sim = SimulationDir::open();
    } catch (const SimError& e) {
        errLine(std::string("VLXverify-dummy: ") + e.what());
        return 2;
    }
    const std::string program = baseName(argv[0]);
    const bool comparing = args.empty() || args[0] != "-readISOHeader";
    isoverify::DiscAccess access;
    access.openDevice = [&](const std::string& device, int maxSpeed) -> std::unique_ptr<isoverify::OpenedDisc> {
        std::optional<int> idx = sim ? sim->find(device) : std::nullopt;
        if (!idx) return isoverify::openRealDisc(device, maxSpeed);
        Drive drive = sim->drive(*idx);
        drive.logCommand(program, args);
        if (drive.takeFault("hang")) hangForever();
        return openDrive(drive, true, comparing);
    };
    access.openSourceDisc = [&](const std::string& source) -> std::unique_ptr<isoverify::OpenedDisc> {
        std::optional<int> idx = sim ? sim->find(source) : std::nullopt;
        if (!idx) return isoverify::openRealSourceDisc(source);
        return openDrive(sim->drive(*idx), false, false);
    };
    try {
        return isoverify::verifyMain(args, access);
    } catch (const SimError& e) {
        errLine(std::string("VLXverify-dummy: ") + e.what());
        return 2;
    }
}
