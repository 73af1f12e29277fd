#include "base/process.h"
#include "cli/entry.h"

int main(int argc, char** argv) {
  cb::prepareProcess();
  cb::runEntry(argc, argv);
}
