// Popup payloads from the network: the appearance model, and the card built and laid out from
// it, must survive any JSON (absurd sizes, wrong kinds, huge counts) without unbounded work.

#include <cstdint>
#include <memory>

#include "kelvane/KelvanePopupConfiguration.h"
#include "kelvane/KelvanePopupViewController.h"
#include "support/TestEnvironment.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* env = &test::processEnvironment();
  Dictionary payload = Dictionary::parse(data, data + size, nullptr, false);
  if (payload.is_discarded()) return 0;
  auto configuration = KelvanePopupConfiguration::configurationFromDictionary(payload);
  if (configuration.buttonsConfiguration()) configuration.buttonsConfiguration()->buttonCount();
  auto card = KelvanePopupViewController::initWithPayload(payload);
  auto view = card->view();
  view->setFrame({0, 0, 375, 667});
  view->layoutIfNeeded();
  env->pumpMain();
  return 0;
}
