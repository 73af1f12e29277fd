#include "base/output.h"
#include "cli/entry.h"

int main(int argc, char** argv) {
  cb::ignoreSigpipe();
  cb::reserveStandardDescriptors();
  cb::runEntry(argc, argv);
}
