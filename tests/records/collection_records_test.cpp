#include "records/collection_records.hpp"

#include <gtest/gtest.h>
