/*
 * Runs prepareProcess first, then passes the command line to runEntry.
 */
#include "cli/entry.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  cb::platform::prepareProcess();
  cb::runEntry(argc, argv);
}
