// VLXverify-dummy: VLXverify on a virtual drive. It runs the same comparison as VLXverify
// on what the drive's disc.img holds, reading the session the drive's state names as the
// last one, so a disc that was written wrong (or changed afterwards) fails as it would
// in a real drive.
//
//   VLXverify-dummy -readISOHeader start node
//   VLXverify-dummy [maxSpeed=n] [session=n] source node   (source may be another drive's node)
//
// A device or source that names no virtual drive is opened as VLXverify opens it.
// Faults acted out: hang, no-medium and tray-open (print "No medium found").
#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "tools/sim/SimCore.h"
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

// The drive's medium as a reading drive sees it: none with the tray open or a fault;
// a rewritable DVD grown in place shows one file system from block 0, other media their
// last session.
std::unique_ptr<isoverify::OpenedDisc> openDrive(const Drive& drive, bool actFaults) {
    MediumState s = drive.readState();
    bool gone = actFaults && (drive.takeFault("no-medium") || drive.takeFault("tray-open"));
    if (gone || !s.present() || s.trayOpen) {
        auto d = std::make_unique<isoverify::OpenedDisc>();
        d->noMedium = true;
        return d;
    }
    std::unique_ptr<isoverify::OpenedDisc> d = openImage(drive);
    d->lastSession = s.overwritable() ? 0 : s.lastSessionStart();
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
    isoverify::DiscAccess access;
    access.openDevice = [&](const std::string& device, int maxSpeed) -> std::unique_ptr<isoverify::OpenedDisc> {
        std::optional<int> idx = sim ? sim->find(device) : std::nullopt;
        if (!idx) return isoverify::openRealDisc(device, maxSpeed);
        Drive drive = sim->drive(*idx);
        drive.logCommand(program, args);
        if (drive.takeFault("hang")) hangForever();
        return openDrive(drive, true);
    };
    access.openSourceDisc = [&](const std::string& source) -> std::unique_ptr<isoverify::OpenedDisc> {
        std::optional<int> idx = sim ? sim->find(source) : std::nullopt;
        if (!idx) return isoverify::openRealSourceDisc(source);
        return openDrive(sim->drive(*idx), false);
    };
    try {
        return isoverify::verifyMain(args, access);
    } catch (const SimError& e) {
        errLine(std::string("VLXverify-dummy: ") + e.what());
        return 2;
    }
}
