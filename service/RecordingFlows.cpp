// The recording flows as they stand before the recording engine provides them: every
// one refuses with "not supported", so the commands that lead to them give a clear
// answer. The recording engine replaces these definitions with its own.
#include "base/Exception.h"
#include "service/Server.h"

void Server::burnSession() { throw Exception("not supported"); }
void Server::blank(const std::string&) { throw Exception("not supported"); }
void Server::burnCopy() { throw Exception("not supported"); }
void Server::importImage() { throw Exception("not supported"); }
void Server::createISOImage() { throw Exception("not supported"); }
