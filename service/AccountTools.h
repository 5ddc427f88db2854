// The account tools VLXpasswd and VLXuseradd: the daemon executable started under one of
// these names. Reads the password from standard input and changes the accounts file;
// returns the process exit status (0 success, 1 usage or failure).
#pragma once

enum class AccountTool { Passwd, Useradd };

int accountToolMain(AccountTool tool, int argc, char** argv);
