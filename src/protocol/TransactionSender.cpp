/*
 * Sends a transaction through the virtual sendTransaction, which needs a shared_ptr, even when no
 * shared_ptr owns it.
 */
#include "protocol/TransactionSender.h"

namespace ServerModel {

bool TransactionSender::send(KestLib::Transaction& t, std::string_view label, bool isSynchronized,
                             int theTimeOut) {
    std::shared_ptr<KestLib::Transaction> self = t.weak_from_this().lock();
    const bool copied = !self;
    if (copied) self = std::make_shared<KestLib::Transaction>(t);
    const bool ok = sendTransaction(self, label, isSynchronized, theTimeOut);
    // An owned transaction was sent itself, so its number and answer are already in t.
    if (copied) {
        t.setSequenceNumber(self->getSequenceNum());
        t.setAnswer(self->answerOutcome(), self->answerErrorCode(), self->answerResponse(),
                    self->answerTransaction());
    }
    return ok;
}

}  // namespace ServerModel
