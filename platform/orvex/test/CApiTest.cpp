/*
 * Checks that C and C++ agree on the record's size and on one field's offset, then runs the C
 * round trip, which returns 0 on success.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "orvex/DriverStationRecord.h"

extern "C" {
size_t orvex_c_record_size(void);
size_t orvex_c_record_count_offset(void);
int orvex_c_set_and_read_back(void);
}

TEST(OrvexCApi, CompilesAsCAndAgreesWithCpp) {
  EXPECT_EQ(orvex_c_record_size(), sizeof(ORVEX_DriverStationRecord));
  EXPECT_EQ(orvex_c_record_count_offset(), offsetof(ORVEX_DriverStationRecord, newDataCount));
  EXPECT_EQ(orvex_c_set_and_read_back(), 0) << "the number is the check in CApi.c that failed";
}
