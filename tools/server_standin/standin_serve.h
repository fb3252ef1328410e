// The stand-in as the server's request end: "kandor-standin serve".
#pragma once

namespace standin {

// kandor-standin serve [--9x] [--faults FILE] DESCRIPTION: builds the
// database, answers requests on the server's pipe (or, with --9x, on the
// mailslots of the 9x platform family) until standard input closes.
int Serve(int argc, char** argv);

}  // namespace standin
