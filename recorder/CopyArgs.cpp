#include "recorder/CopyArgs.h"

#include "base/Text.h"

namespace {

void appendWords(std::vector<std::string>& args, const std::string& text) {
    for (std::string& word : splitWords(text)) args.push_back(std::move(word));
}

int speedOf(const JobRequest& job) { return job.speed > 0 ? job.speed : job.settings.defaultSpeed; }

bool simulatedWrite(const JobRequest& job) { return job.laserOff || !job.settings.laser; }

}  // namespace

std::vector<std::string> buildCdrecordCopyArgs(const JobRequest& job, bool recorderBurnFree,
                                               const std::string& readerBlockDevice) {
    const JobRequest::Settings& cfg = job.settings;
    std::vector<std::string> args;
    appendWords(args, cfg.cdrecordArgs);
    if (cfg.useBurnFree && recorderBurnFree) args.push_back("driveropts=burnfree");
    if (simulatedWrite(job)) args.push_back("-dummy");
    if (!cfg.gracetimeIsDefault) args.push_back("gracetime=" + std::to_string(cfg.gracetime));
    if (!job.closeCD) args.push_back("-multi");
    args.push_back("speed=" + std::to_string(speedOf(job)));
    args.push_back("-v");
    args.push_back("-isosize");
    args.push_back(readerBlockDevice);
    return args;
}

std::string replaceFirstId(const std::string& words, int recorderNumber) {
    static const std::string marker = "${ID}";
    std::string out = words;
    size_t at = out.find(marker);
    if (at != std::string::npos) out.replace(at, marker.size(), std::to_string(recorderNumber));
    return out;
}

std::vector<std::string> buildCdrdaoCopyArgs(const JobRequest& job, const std::string& cdrdaoArgs, int recorderNumber,
                                             const std::string& readerDevArg, const std::string& recorderDevArg) {
    std::vector<std::string> args = {"copy", "-n"};
    appendWords(args, replaceFirstId(cdrdaoArgs, recorderNumber));
    if (simulatedWrite(job)) args.push_back("--simulate");
    args.push_back("--speed");
    args.push_back(std::to_string(speedOf(job)));
    args.push_back("-v");
    args.push_back("2");
    args.push_back("--source-device");
    args.push_back(readerDevArg);
    args.push_back("--device");
    args.push_back(recorderDevArg);
    return args;
}
