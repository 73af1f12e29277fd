#include "cli/entry.h"

int main(int argc, char** argv) { return cb::runEntry(argc, argv); }
