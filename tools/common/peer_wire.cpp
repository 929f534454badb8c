// The script's view of the control protocol's codes and record layouts.
#include "platform/wire.h"
#include "tools/common/peer_script.h"

namespace {

PeerSlotKind SlotKind(WireKind kind)
{
    switch (kind) {
    case WireKind::U64:
        return PeerSlotKind::U64;
    case WireKind::U32:
    case WireKind::I32:
        return PeerSlotKind::U32;
    case WireKind::Text:
        return PeerSlotKind::Text;
    case WireKind::Array:
    case WireKind::Trailing:
        break;
    }
    return PeerSlotKind::Pointer;
}

bool Lookup(const std::string& name, PeerRecordLayout* layout)
{
    std::optional<unsigned long> code = WireCodeFromName(name);
    if (!code)
        return false;
    *layout = PeerRecordLayout();
    layout->code = *code;
    // An unknown code given as a number, and the raw-bodied codes, go out bodiless.
    const WireMessage* message = WireFindMessage(*code);
    if (!message || message->body != WireBody::Record || !message->record)
        return true;
    layout->record = message->record->name;
    layout->size = message->record->size;
    for (const WireField& field : message->record->fields)
        layout->slots.push_back({field.offset, SlotKind(field.kind)});
    return true;
}

}  // namespace

PeerMessageLookup DefaultPeerMessageLookup()
{
    return Lookup;
}

std::string PeerMessageName(uint64_t code)
{
    return WQS_FileSystemRestore_PM_STRING(code);
}
