// The filesystem backup destination: the replica directory with its marker and reserve
// (destination.h) and the atomic object store under it (object_store.h).
#pragma once

#include "svc-file/src/backup/destination.h"
#include "svc-file/src/backup/object_store.h"
