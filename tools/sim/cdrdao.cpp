// cdrdao-dummy: "cdrdao copy" from one virtual drive to another.
//
//   cdrdao copy [-n] [--on-the-fly] [--simulate] [--speed N] [-v N]
//               [--source-device ADDR] [--device ADDR] [--source-driver D] [--driver D]
//
// Faults acted out on the recorder: hang, no-medium, tray-open, write-error.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tools/sim/SimCore.h"

using namespace zedsim;

namespace {

void usage() {
    errLine("Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>");
    errLine("");
    errLine("Usage: cdrdao <command> [options] [toc-file]");
    errLine("command:");
    errLine("  copy       - copy CD");
    errLine("  simulate   - shortcut for 'write --simulate'");
    errLine("  unlock     - unlock drive after failed writing");
}

[[noreturn]] void fail(const std::string& msg, int status = 1) {
    errLine("ERROR: " + msg);
    std::exit(status);
}

std::string msf(long blocks) {
    return format("%02ld:%02ld:%02ld", blocks / 4500, blocks / 75 % 60, blocks % 75);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        usage();
        return 1;
    }
    std::string command = args[0];
    std::string source, device;
    bool simulate = false;
    int speed = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) fail("Missing argument after: " + a);
            return args[++i];
        };
        if (a == "--source-device") source = value();
        else if (a == "--device") device = value();
        else if (a == "--speed") speed = std::atoi(value().c_str());
        else if (a == "-v" || a == "--source-driver" || a == "--driver" || a == "--buffers" || a == "--datafile")
            value();
        else if (a == "--simulate") simulate = true;
        else if (a == "-n" || a == "--on-the-fly" || a == "--eject" || a == "--force" || a == "--multi" ||
                 a == "--overburn" || a == "--reload" || a == "--keepimage" || a == "--buffer-under-run-protection")
            continue;
        else {
            usage();
            fail("Illegal option: " + a);
        }
    }
    errLine("Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>");
    if (command != "copy" && command != "unlock") {
        usage();
        return 1;
    }
    if (device.empty()) device = "0,0,0";
    try {
        SimulationDir sim = SimulationDir::open();
        Drive dst = startRun(sim, device, [&] { fail("Cannot setup device " + device + "."); }, baseName(argv[0]), args);
        const DriveInfo& dinfo = dst.info();
        if (command == "unlock") {
            errLine(format("%s: %s %s\tRev: %s", device.c_str(), dinfo.vendor.c_str(), dinfo.model.c_str(), dinfo.revision.c_str()));
            return 0;
        }
        if (source.empty()) source = device;
        std::optional<int> si = sim.find(source);
        if (!si) fail("Cannot setup source device " + source + ".");
        Drive src = sim.drive(*si);
        if (*si != dst.index()) src.logCommand(baseName(argv[0]), args);
        MediumState ss = src.stateWithTrayClosed();  // the source drive closes its tray to read
        const DriveInfo& sinfo = src.info();
        errLine(format("Source: %s: %s %s\tRev: %s", source.c_str(), sinfo.vendor.c_str(), sinfo.model.c_str(), sinfo.revision.c_str()));
        errLine("Using driver: Generic SCSI-3/MMC (raw writing) - Version 2.0 (options 0x0000)");
        errLine("");
        errLine(format("Destination: %s: %s %s\tRev: %s", device.c_str(), dinfo.vendor.c_str(), dinfo.model.c_str(), dinfo.revision.c_str()));
        errLine("Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)");
        errLine("");
        if (!ss.present() || ss.trayOpen || ss.blank || ss.tracks.empty()) fail("Unit not ready, giving up.");
        MediumState ds = dst.readState();
        if (dst.takeFault("no-medium") || dst.takeFault("tray-open") || !ds.present()) fail("Unit not ready, giving up.");
        if (!ds.blank) fail("Medium in recorder is not empty.");
        if (!dinfo.canWrite(ds.medium)) fail("Cannot write medium in recorder.");
        long used = ss.sessions.front().end + 1;  // cdrdao copies the first session
        errLine("Track   Mode    Flags  Start                Length");
        errLine("------------------------------------------------------------");
        int n = 1;
        for (const Extent& t : ss.tracks) {
            if (t.start >= used) break;
            errLine(format("%2d      %s    %d      %s(%6ld)     %s(%6ld)", n++, t.audio ? "AUDIO" : "DATA ", t.audio ? 0 : 4,
                           msf(t.start).c_str(), t.start, msf(t.blocks()).c_str(), t.blocks()));
        }
        errLine(format("Leadout %s    %d      %s(%6ld)", ss.tracks.front().audio ? "AUDIO" : "DATA ", 4, msf(used).c_str(), used));
        errLine("");
        if (used > ds.capacity) fail("Length of toc exceeds capacity of medium.");
        int maxSpeed = dinfo.maxWriteSpeed(ds.medium);
        int useSpeed = speed > 0 ? std::min(speed, maxSpeed) : maxSpeed;
        errLine(format("Starting write%s at speed %d...", simulate ? " simulation" : "", useSpeed));
        errLine("Process can be aborted with QUIT signal (usually CTRL-\\).");
        errLine("Turning BURN-Proof on");
        errLine("Writing track 01 (mode MODE1/MODE1 )...");
        bool writeFails = dst.takeFault("write-error");
        long totalMB = used * blockSize >> 20;
        Pacer pacer(75.0 * useSpeed);
        long done = 0;
        long lastMB = -1;
        if (!simulate) {
            Drive::Lock guard = dst.lock();
            dst.truncateImage(0);
        }
        while (done < used) {
            long count = std::min(512L, used - done);
            if (writeFails && done + count > used / 2) {
                errLine(format("ERROR: Write data failed at block %ld: Input/output error", done + count));
                errLine("ERROR: Writing failed.");
                return 1;
            }
            std::vector<char> data = src.readBlocks(done, count);
            if (!simulate) {
                Drive::Lock guard = dst.lock();
                dst.writeAt(done, data.data(), data.size());
            }
            pacer.advance(count);
            done += count;
            long mb = done * blockSize >> 20;
            if (mb != lastMB) {
                lastMB = mb;
                errLine(format("Wrote %ld of %ld MB (Buffer 100%%).", mb, totalMB));
            }
        }
        errLine(format("Wrote %ld blocks. Buffer fill min 100%%/max 100%%.", used));
        errLine("Flushing cache...");
        simSleep(15.0 / useSpeed + 2);
        if (!simulate) {
            Drive::Lock guard = dst.lock();
            MediumState now = dst.readState();
            now.blank = false;
            now.closed = true;
            now.sessions = {ss.sessions.front()};
            now.tracks.clear();
            for (const Extent& t : ss.tracks)
                if (t.start < used) now.tracks.push_back(t);
            dst.writeState(now);
        }
        errLine(simulate ? "Simulation finished successfully." : "Writing finished successfully.");
        return 0;
    } catch (const SimError& e) {
        fail(e.what());
    }
}
