/*
 * Turns an item header's file name into an OraElement through a replaceable OraDBInfo and keeps
 * the length given to the last write call. The base OraDBInfo returns an empty element, so
 * fromString then answers false.
 */
#include "restore/unix/oracle_handler.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "platform/item_header.h"
#include "restore/controller/not_available.h"

namespace {
FsrServiceSlot<OraDBInfo> oraSlot;

std::unique_ptr<OraDBInfo> makeOraDBInfo()
{
    return oraSlot.make([] { return std::make_unique<OraDBInfo>(); });
}
}  // namespace

OraElement OraDBInfo::createOraElement(const std::string&, int, int, int)
{
    FsrLogNotAvailable("The Oracle database-information layer");
    return {};
}

void FsrSetOraDBInfoMaker(std::function<std::unique_ptr<OraDBInfo>()> maker)
{
    oraSlot.set(std::move(maker));
}

bool OracleRestoreHandler::fromString(const RZFileHeader& header)
{
    std::unique_ptr<OraDBInfo> info = makeOraDBInfo();
    // strnlen stops at the array's end, so a name that fills h_filename without a terminator is
    // not read past it.
    element_ = info ? info->createOraElement(
                          std::string(header.h_filename, strnlen(header.h_filename, sizeof header.h_filename)), 0, 1, 0)
                    : OraElement{};
    return !element_.name.empty();
}

long long& OracleRestoreHandler::writeToDataHandler(const int&, void**, long long& length)
{
    // Replaced on each call, not summed; the returned reference shows the latest length.
    written_ = length;
    return written_;
}

int OracleRestoreHandler::finalizeData(const int&, void**, long long&)
{
    return 0;
}
