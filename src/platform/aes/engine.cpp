// Engine teardown: the expanded key is wiped with the engine.
#include "platform/aes/engine.h"

#include "platform/secret.h"

namespace fq::aes {

Engine::~Engine() { secure_wipe(&ks_, sizeof ks_); }

}  // namespace fq::aes
