#include "base/process.h"
#include "cli/entry.h"

int main(int argc, char** argv) {
  cb::prepareProcess();
  cb::prepareOpenSSL();
  cb::runEntry(argc, argv);
}
