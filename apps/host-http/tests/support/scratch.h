// The host's tests use the shared scratch helpers under the names they always had.
#pragma once

#include "test-support/src/scratch.h"

namespace orrelwick::host::scratch {

using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::tree;
using test_support::write_file;

}  // namespace orrelwick::host::scratch
