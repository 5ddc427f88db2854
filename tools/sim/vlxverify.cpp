// VLXverify-dummy: runs the real VLXverify (found beside this program) with the disc image
// of a virtual drive in place of the drive's node.
//
//   VLXverify-dummy -readISOHeader start node
//   VLXverify-dummy [maxSpeed=n] source node      (source may be another drive's node)
//
// Faults acted out: hang, no-medium and tray-open (print "No medium found").
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "tools/sim/SimCore.h"

using namespace zedsim;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string verify = selfDir() + "/VLXverify";
    std::vector<std::string> pass = args;
    try {
        if (!args.empty() && args.back()[0] != '-') {
            SimulationDir sim = SimulationDir::open();
            if (std::optional<int> idx = sim.find(args.back())) {
                Drive drive = sim.drive(*idx);
                drive.logCommand(baseName(argv[0]), args);
                if (drive.takeFault("hang")) hangForever();
                MediumState s = drive.readState();
                bool gone = drive.takeFault("no-medium") || drive.takeFault("tray-open");
                if (gone || !s.present() || s.trayOpen) {
                    outLine("No medium found");
                    return 1;
                }
                pass.back() = drive.imagePath();
            }
            // The source of a copy is the node of the drive holding the master.
            if (pass.size() >= 2 && args[0] != "-readISOHeader") {
                std::string& src = pass[pass.size() - 2];
                if (std::optional<int> other = sim.find(src)) src = sim.drive(*other).imagePath();
            }
        }
    } catch (const SimError& e) {
        errLine(std::string("VLXverify-dummy: ") + e.what());
        return 2;
    }
    std::vector<char*> av;
    av.push_back(verify.data());
    for (std::string& a : pass) av.push_back(a.data());
    av.push_back(nullptr);
    ::execv(verify.c_str(), av.data());
    errLine("VLXverify-dummy: cannot run " + verify + ": " + std::strerror(errno));
    return 127;
}
