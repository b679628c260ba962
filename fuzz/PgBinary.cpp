// Binary values of PostgreSQL results, decoded to text.
#include "data_access/DacPostgreSQLBinary.h"
#include "fuzz/FuzzTarget.h"

namespace {
const uint32_t kTypes[] = {
    kPgBool,        kPgBytea,    kPgChar,   kPgName,    kPgInt8,  kPgInt2,   kPgInt4,    kPgText, kPgOid,  kPgJson,
    kPgXml,         kPgFloat4,   kPgFloat8, kPgUnknown, kPgMoney, kPgBpchar, kPgVarchar, kPgDate, kPgTime, kPgTimestamp,
    kPgTimestampTz, kPgInterval, kPgTimeTz, kPgNumeric, kPgUuid,  kPgJsonb,  0,          4096};
}

TAVRIK_FUZZ_TARGET(PgBinary) {
  fuzz::Input in(Data, Size);
  const uint8_t pick = in.Byte();
  TPgDecodeOptions options;
  options.IntegerDateTimes = (pick & 0x80) == 0;
  // The top bit of pick sets the date format and the low seven choose among the 28 types, wrapping
  // round: 0x9E turns IntegerDateTimes off and gives 30 % 28 = 2, kPgChar. The last two entries, 0
  // and 4096, are bare numbers among the named types.
  const uint32_t oid = kTypes[(pick & 0x7F) % (sizeof kTypes / sizeof kTypes[0])];
  const std::string value = in.Rest();
  (void)PgBinaryToText(oid, value.data(), int(value.size()), options);
  if (oid == kPgNumeric) (void)PgNumericToText(value, u',');
}
