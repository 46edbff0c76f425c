// Transaction::send lives here, beside the command manager it goes through,
// so the codec library (which the device emulator links alone) stays free of
// the command manager.

#include "base/KestLogger.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/Transaction.h"

namespace KestLib {

bool Transaction::send(const std::string& theCommMessage, bool isSynchronized, int theTimeOut) {
    ServerModel::CommandManager* manager = ServerModel::CommandManager::active();
    if (!manager) {
        KestLogger::getLogger("KestLib.Transaction")
            .error("send():  no command manager, {} not sent!!", theCommMessage);
        return false;
    }
    std::shared_ptr<Transaction> self = weak_from_this().lock();
    const bool copied = !self;
    if (copied) self = std::make_shared<Transaction>(*this);
    const bool ok = manager->sendTransaction(self, theCommMessage, isSynchronized, theTimeOut);
    if (copied) {
        setSequenceNumber(self->getSequenceNum());
        setAnswer(self->answerOutcome(), self->answerErrorCode(), self->answerResponse(),
                  self->answerTransaction());
    }
    return ok;
}

}  // namespace KestLib
