// The `auth` command group: the command line's identity towards the daemon.
//
//   tamblo auth login [--email E] [--password-stdin | --password P] [--hub-name N]
//   tamblo auth logout
//   tamblo auth whoami
//
// `login` trades the account's e-mail address and password for a long-lived CLI token issued by
// the daemon and stores it in credentials.json (client/files.h), which every other command then
// presents. The e-mail is asked for at a console unless --email gives it or JSON output is
// requested; the password comes from standard input, the flag or a prompt without echo
// (ReadSecret). Both are asked for before the daemon is looked for. Once the token is stored,
// an installation without a hub gets one named by --hub-name (or at a console by the user), or
// a line saying how to create it; what goes wrong there is a warning and never fails the login.
//
// `logout` revokes the token the command presents at the daemon and removes credentials.json; a
// daemon that cannot be reached or refuses earns a warning, not a failure. `whoami` shows the
// account the token belongs to (the daemon's user profile).
//
// The CLI token is written to credentials.json only: it is never printed, traced or logged.
// Warnings go to standard error and are left out with --quiet.
#pragma once

#include "hub/cli/command.h"

namespace tamblo::cli {

// Adds `auth` with `login`, `logout` and `whoami` to the root of tree.
void RegisterAuthCommand(CommandTree& tree);

}  // namespace tamblo::cli
