// The project commands: saving starts the recording of compilation commands into a
// project file (the dispatcher appends the recorded lines), loading plays a project's
// lines back, listing shows the user's projects with the state of the spool session of
// the same name, and the project texts describe the compilation for the sessions log.
#include "base/Exception.h"
#include "base/Log.h"
#include "config/Config.h"
#include "service/Commands.h"
#include "service/Server.h"
#include "spool/Project.h"
#include "spool/Store.h"

namespace {

ProjectFiles projects() { return ProjectFiles(theConfig.getActiveValue("projectsDir")); }

void endRecording(Server& s) {
    s.projectFile.reset();
    s.projectRecording = false;
}

void saveProject(Server& s, const Command& c) {
    endRecording(s);
    ProjectFiles files = projects();
    String path = files.filePath(s.userId, c.arg(1));
    ProjectFiles::File file = files.create(s.userId, c.arg(1));
    s.projectFile.reset(file.release());
    s.projectRecording = true;
    theLog.log(3, emptyString + "project " + path + " started");
}

void loadProject(Server& s, const Command& c) {
    endRecording(s);
    ProjectFiles::File file = projects().open(s.userId, c.arg(1));
    // Read in pieces of at most 1023 characters; each piece is one message.
    char piece[1024];
    while (fgets(piece, sizeof piece, file.get()) != nullptr) s.sendMessage("HINT", "%s", piece);
}

void listProjects(Server& s, const Command&) {
    ProjectFiles files = projects();
    // The spool session of the same name belongs to the same user part as the sessions
    // the connection opens.
    String userPart(s.isLoggedIn() ? s.userId : ":" + s.userId);
    for (const ProjectFiles::Entry& e : files.list(s.userId)) {
        SessionInfo info;
        if (theStore) info = theStore->getSessionInfo(userPart, String(e.name));
        s.sendMessage("HINT", "%s %d %d %lld %lld", Server::encodeName(e.name).c_str(), info.files, info.tracks,
                      static_cast<long long>(info.sizeInKBytes), static_cast<long long>(e.modified));
    }
}

void setProjectInfo(Server& s, const Command& c) {
    s.options.projectFrom = c.arg(1);
    s.options.projectTo = c.arg(2);
    s.options.projectLabel = c.arg(3);
    s.options.projectContents = c.arg(4);
}

const CommandSpec rows[] = {
    {"saveProject", 1, 1, Requirement::Login, saveProject},
    {"loadProject", 1, 1, Requirement::Login, loadProject},
    {"listProjects", 0, 0, Requirement::None, listProjects},
    {"setProjectInfo", 4, 4, Requirement::None, setProjectInfo, FinalReply::Ok, "",
     "setProjectInfo <from> <to> <label> <contents>"},
};

}  // namespace

std::span<const CommandSpec> projectCommands() { return rows; }
