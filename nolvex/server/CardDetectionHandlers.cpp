// Handlers of card detection: one card (wait, removal, layer-4 activation)
// and the card stack of several cards.
#include <algorithm>
#include <cstring>

#include "CardType.h"
#include "Log.h"
#include "ServerOperation.h"

namespace nfc::handlers {
namespace {

using Result = int;
// A timeout of this value asks waitCard for a wait without an end; waitRemoval and waitCards give
// it no special meaning.
constexpr uint32_t WAIT_PENDING = 0xFFFFFFFFu;
constexpr uint32_t PENDING_POLL_MS = 500;
constexpr uint8_t STACK_CAPACITY = 16;
// Lies outside the valid indexes 0 to 15, so it cannot be mistaken for a record.
constexpr uint8_t NONE_ACTIVATED = 255;
// Card kinds that talk MIFARE at layer 3 besides ISO 14443-4.
constexpr uint32_t LAYER3_KINDS = 0xFC;

// The cards found by the last wait for several cards: one stack per
// process, shared by every server.
struct CardStack {
    // Entries from count upward hold no card; activateCard searches just the first count records.
    CardRecord records[STACK_CAPACITY];
    uint32_t count = 0;
    // Index into records of the card now activated, or NONE_ACTIVATED.
    uint8_t activated = NONE_ACTIVATED;

    // The activated index must be reset together with the records, or a later deactivation would
    // act on a zeroed record.
    void empty()
    {
        std::memset(records, 0, sizeof records);
        count = 0;
        activated = NONE_ACTIVATED;
    }
};

CardStack& cardStack()
{
    // Created at first use and kept until the process ends, which lets activateCard, in a later
    // request, find what waitCards stored.
    static CardStack stack;
    return stack;
}

uint32_t recordType(const CardRecord& r)
{
    // Type B is told by its technology; every other record is classified by its SAK.
    return r.technology == TECH_B ? uint32_t(CARD_TYPE_B) : cardTypeFromSak(r.sak);
}

void addBytes(OperationState& s, uint8_t tag, const uint8_t* bytes, size_t length)
{
    // The length is cut to 16 bits, so callers must stay within 65535 bytes.
    s.packet->addToPacket(tag, uint16_t(length), bytes);
}

// The field on for a new search, with the card of an earlier activation
// released so that a card resting in the field is found again.
bool fieldOn(OperationState& s, Status* failure)
{
    const Result on = s.readerLib.field_on();
    if (on != RES_OK) {
        logError("Cannot power up field.\n");
        *failure = toStatus(on, FIELD_ERROR);
        return false;
    }
    const Result released = s.readerLib.release_card();
    if (released != RES_OK) {
        logError("Cannot reset field.\n");
        *failure = toStatus(released, FIELD_ERROR);
        return false;
    }
    return true;
}

} // namespace

// Turns the field on, polls for cards, selects one, checks its type against the wanted mask and
// answers type and UID, followed by the layer-4 answer where that activation applies. All request
// items are checked before the field is touched.
Status waitCard(OperationState& s)
{
    uint32_t timeout = 500;
    uint32_t duty = 100;
    uint32_t wanted = 0;
    uint32_t priority = 0;
    // The results of these two loads are ignored because both items are optional; the presets of
    // 500 ms and 100 percent serve as defaults.
    s.packet->loadFromPacket(Tag::TIMEOUT, &timeout);
    s.packet->loadFromPacket(Tag::POLL_DUTY, &duty);
    // Both ends of the range are allowed: 1 and 100 pass, 0 and 101 are refused.
    if (duty < 1 || duty > 100) {
        logError("Invalid value of poll duty cycle: %u", duty);
        return INVALID_PARAMETER;
    }
    if (!s.packet->loadFromPacket(Tag::CARD_TYPE, &wanted)) {
        logError("CARD_TYPE parameter is missing.\n");
        return INVALID_PARAMETER;
    }
    if (!s.packet->loadFromPacket(Tag::ISO4_PRIOR, &priority)) {
        logError("ISO4_PRIOR parameter is missing.\n");
        return INVALID_PARAMETER;
    }
    // A pending wait polls in rounds of 500 ms and is run again until a card
    // is answered or a cancel arrives.
    const bool pending = timeout == WAIT_PENDING;
    // Softens outcomes that another round may change. An empty field gives NO_CARD with a timeout
    // of 500, but IN_PROGRESS with 0xFFFFFFFF, which makes serve dispatch the request again.
    const auto orPending = [pending](Status status) { return pending ? IN_PROGRESS : status; };

    Status failure = OK;
    if (!fieldOn(s, &failure))
        return failure;

    Result a = RES_NONE;
    Result b = RES_NONE;
    // Must start as RES_NONE: when SRI tags are not wanted the poll gets a null pointer for them,
    // and this value is still tested below.
    Result sri = RES_NONE;
    s.readerLib.poll_cards(&a, &b, (wanted & CARD_SRI) ? &sri : nullptr, pending ? PENDING_POLL_MS : timeout, duty);
    // A chip error ends even a pending wait, as it bypasses orPending.
    if (a == RES_CHIP || b == RES_CHIP || sri == RES_CHIP)
        return HARDWARE_ERROR;
    if (a == RES_NONE && b == RES_NONE && sri == RES_NONE)
        return orPending(NO_CARD);

    uint8_t uid[10] = {};
    uint8_t uidLength = 0;
    uint8_t sak = 0;
    uint8_t pupi[10] = {}; // a type B PUPI, or the 8-byte UID of an SRI tag
    switch (s.readerLib.select_card(a, b, sri, uid, &uidLength, &sak, pupi)) {
    case RES_OK:
        break;
    case RES_NONE:
        return orPending(NO_CARD);
    case RES_CHIP:
        return HARDWARE_ERROR;
    // Several cards at once are not final in a pending wait, since the user may take one away
    // before the next round.
    case RES_MULTIPLE:
        return orPending(MULTIPLE_CARDS);
    default:
        return orPending(ACTIVATION_ERROR);
    }

    uint32_t type = 0;
    switch (s.readerLib.technology()) {
    case TECH_B:
        type = CARD_TYPE_B;
        break;
    case TECH_SRI:
        type = CARD_SRI;
        break;
    case TECH_A:
        type = cardTypeFromSak(sak);
        break;
    default:
        return UNKNOWN_CARD_TYPE;
    }
    // Also ends a pending wait: a card of an unwanted kind is reported at once and not polled
    // over.
    if (!(type & wanted)) {
        logError("Not requested card type.\n");
        return CARD_TYPE_NOT_REQUESTED;
    }
    s.packet->addToPacket(Tag::CARD_TYPE, type);
    // The UID item is 4 bytes for type B, 8 for an SRI tag, and as long as the selection reported
    // for type A.
    if (type == CARD_TYPE_B)
        addBytes(s, Tag::CARD_UID, pupi, 4);
    else if (type == CARD_SRI)
        addBytes(s, Tag::CARD_UID, pupi, 8);
    else
        addBytes(s, Tag::CARD_UID, uid, uidLength);

    // Layer 4 is skipped for a card without ISO 14443-4, and for one that also has a layer-3 kind
    // when priority is 0. A card with ISO 14443-4 and no layer-3 kind is activated whatever the
    // priority.
    if (!(type & CARD_ISO14443_4) || (priority == 0 && (type & LAYER3_KINDS)))
        return OK;
    // The length is one byte, at most 255, so 256 bytes hold any answer it can describe.
    uint8_t ats[256] = {};
    uint8_t atsLength = 0;
    const Result activated = s.readerLib.activate_layer4(ats, &atsLength, -1);
    if (activated == RES_OK) {
        addBytes(s, Tag::ANSWER, ats, atsLength);
        return OK;
    }
    logError("Activation Layer 4 error.\n");
    if (activated == RES_CHIP)
        return HARDWARE_ERROR;
    // Type and UID are already in the packet. Outside a pending wait they go out with the error
    // status; in a pending one serve clears them before the next round.
    return orPending(toStatus(activated, ACTIVATION_ERROR));
}

Status waitRemoval(OperationState& s)
{
    // Used when the request carries no timeout.
    uint32_t timeout = 500;
    s.packet->loadFromPacket(Tag::TIMEOUT, &timeout);
    switch (const Result r = s.readerLib.wait_removal(timeout)) {
    case RES_OK:
        return OK;
    case RES_NONE:
        return NO_CARD;
    default:
        return toStatus(r);
    }
}

// Works on the card the reader library currently holds and reads no item. It serves a card that
// waitCard left at layer 3 because priority was 0.
Status activateLayer4(OperationState& s)
{
    uint8_t ats[256] = {};
    uint8_t atsLength = 0;
    const Result r = s.readerLib.activate_layer4(ats, &atsLength, -1);
    if (r != RES_OK)
        return toStatus(r, ACTIVATION_ERROR);
    addBytes(s, Tag::ANSWER, ats, atsLength);
    return OK;
}

Status waitCards(OperationState& s)
{
    uint32_t timeout = 500;
    s.packet->loadFromPacket(Tag::TIMEOUT, &timeout);
    Status failure = OK;
    if (!fieldOn(s, &failure))
        return failure;
    CardStack& stack = cardStack();
    // The old stack is dropped only once the field is on, so a field failure leaves the earlier
    // records in place.
    stack.empty();
    s.deadline.startMs(timeout);
    for (;;) {
        const Result r = s.readerLib.detect_all_cards(stack.records, STACK_CAPACITY, &stack.count);
        if (r == RES_OK) {
            // Type and UID go out as consecutive pairs in stack order, so a client tells the cards
            // apart by position.
            for (uint32_t i = 0; i < stack.count; ++i) {
                const CardRecord& record = stack.records[i];
                s.packet->addToPacket(Tag::CARD_TYPE, recordType(record));
                addBytes(s, Tag::CARD_UID, record.uid, record.uidLength);
            }
            return OK;
        }
        if (r == RES_CHIP)
            return HARDWARE_ERROR;
        // Tested after a detection, so even a timeout of 0 gives one full attempt. Results other
        // than success and a chip error are retried and finally reported as NO_CARD.
        if (s.deadline.expired())
            return NO_CARD;
    }
}

// Activates a card that an earlier waitCards stored, chosen by its UID. At most one stacked card
// is tracked as activated.
Status activateCard(OperationState& s)
{
    uint32_t priority = 0;
    const uint8_t* uid = nullptr;
    uint16_t uidLength = 0;
    if (!s.packet->loadFromPacket(Tag::ISO4_PRIOR, &priority)) {
        logError("ISO4_PRIOR parameter is missing.\n");
        return INVALID_ARGUMENT;
    }
    if (!s.packet->loadFromPacket(Tag::CARD_UID, &uid, &uidLength)) {
        logError("CARD_UID parameter is missing or invalid.\n");
        return INVALID_ARGUMENT;
    }
    CardStack& stack = cardStack();
    if (stack.count == 0) {
        logError("No captured cards.\n");
        return NO_CAPTURED_CARDS;
    }
    // The earlier card is released before the search, so it is no longer activated even if the
    // requested UID turns out to be unknown.
    if (stack.activated != NONE_ACTIVATED) {
        s.readerLib.deactivate_stacked_card(&stack.records[stack.activated]);
        stack.activated = NONE_ACTIVATED;
    }
    const auto end = stack.records + stack.count;
    const auto found = std::find_if(stack.records, end, [&](const CardRecord& r) {
        // Lengths are compared first, so a 4-byte UID does not match a 7-byte one that begins with
        // the same bytes.
        return r.uidLength == uidLength && std::memcmp(r.uid, uid, uidLength) == 0;
    });
    if (found == end) {
        logError("Card is not found in the cardstack.\n");
        return CARD_NOT_IN_STACK;
    }
    uint8_t ats[256] = {};
    uint8_t atsLength = 0;
    const Result r = s.readerLib.activate_stacked_card(found, priority != 0, ats, &atsLength);
    if (r != RES_OK) {
        logError("Card activation failed\n");
        return toStatus(r);
    }
    // Recorded only after success; the pointer difference is the index, so the third record gives
    // 2.
    stack.activated = uint8_t(found - stack.records);
    // With priority set, the record is marked as being in layer 4. For type B the ANSWER item is
    // present but has length 0.
    if (priority) {
        found->layer4Active = 1;
        addBytes(s, Tag::ANSWER, ats, found->technology == TECH_B ? 0 : atsLength);
    }
    return OK;
}

Status deactivateLastCard(OperationState& s)
{
    CardStack& stack = cardStack();
    if (stack.activated == NONE_ACTIVATED) {
        logError("No activated card\n");
        return INVALID_PARAMETER;
    }
    // On failure the index is kept, so the client can ask for the deactivation again.
    if (s.readerLib.deactivate_stacked_card(&stack.records[stack.activated]) != RES_OK) {
        logError("Deactivation failed");
        return INVALID_PARAMETER;
    }
    stack.activated = NONE_ACTIVATED;
    return OK;
}

} // namespace nfc::handlers
