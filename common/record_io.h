// Every record and record container with its readers and writers, for code
// that needs all of them (the database core block, the protocol).
#pragma once

#include "common/crc32.h"
#include "common/history.h"
#include "common/program.h"
#include "common/rule.h"
#include "common/time_interval.h"
