// The command lines of a disc copy from a reading drive to a recorder: cdrecord reading
// the master's ISO 9660 track straight from the reading drive's device node, or cdrdao's
// copy command between the two drives.
//
// Pure; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "recorder/JobRequest.h"

// The cdrecord words after "dev=<recorder>" (the cdrecord process object puts that one
// first): the words of cdrecordArgs, "driveropts=burnfree" when the configuration wants
// it and the recorder offers it, "-dummy" for a simulated write, "gracetime=<n>" when it
// is not the default, "-multi" unless the disc is closed, "speed=" (the client's speed or
// the default), "-v", "-isosize" and the reading drive's device node.
std::vector<std::string> buildCdrecordCopyArgs(const JobRequest& job, bool recorderBurnFree,
                                               const std::string& readerBlockDevice);

// `words` with its first "${ID}" replaced by the recorder's number; a later "${ID}" stays.
std::string replaceFirstId(const std::string& words, int recorderNumber);

// The cdrdao arguments (after the program): "copy", "-n", the words of cdrdaoArgs (first
// "${ID}" replaced by the recorder's number), "--simulate" for a simulated write,
// "--speed" and the speed, "-v" "2", "--source-device" and the reading drive's address,
// "--device" and the recorder's address.
std::vector<std::string> buildCdrdaoCopyArgs(const JobRequest& job, const std::string& cdrdaoArgs, int recorderNumber,
                                             const std::string& readerDevArg, const std::string& recorderDevArg);
