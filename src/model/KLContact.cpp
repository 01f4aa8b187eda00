/*
 * Keeps a contact's fields and, with every setter, mirrors the new value into a JSON object under
 * its backend key. Dates are mirrored as formatted text: the sign-up time with time and zone
 * offset, the birthday as a date only.
 */
#include "kelvane/KLContact.h"

#include "core/TextRules.h"

namespace kelvane {

// If dictionary_ holds anything but an object, it is replaced by an empty object first, dropping
// its old content, so the keyed assignment always has an object to write into. Setting a key again
// replaces its earlier value.
void KLContact::record(const char* key, Dictionary value) {
  if (!dictionary_.is_object()) dictionary_ = Dictionary::object();
  dictionary_[key] = std::move(value);
}

void KLContact::setSignUpAt(Date v) {
  signUpAt_ = v;
  record("sign_up_at", detail::formatDate(v, "yyyy-MM-dd'T'HH:mm:ssZZZZZ"));
}
void KLContact::setBirthday(Date v) {
  birthday_ = v;
  record("birthday", detail::formatDate(v, "yyyy-MM-dd"));
}
void KLContact::setFirstName(const std::string& v) {
  firstName_ = v;
  record("first_name", v);
}
void KLContact::setLastName(const std::string& v) {
  lastName_ = v;
  record("last_name", v);
}
void KLContact::setNickname(const std::string& v) {
  nickname_ = v;
  record("nickname", v);
}
void KLContact::setEmailAddress(const std::string& v) {
  emailAddress_ = v;
  record("email_address", v);
}
void KLContact::setMobilePhone(const std::string& v) {
  mobilePhone_ = v;
  record("mobile_phone", v);
}
void KLContact::setGender(const std::string& v) {
  gender_ = v;
  record("gender", v);
}
void KLContact::setAgeGroup(const std::string& v) {
  ageGroup_ = v;
  record("age_group", v);
}
void KLContact::setCountry(const std::string& v) {
  country_ = v;
  record("country", v);
}
void KLContact::setLanguage(const std::string& v) {
  language_ = v;
  record("language", v);
}
// A non-object value is ignored, leaving both the field and the mirrored dictionary unchanged.
void KLContact::setCustomAttrs(const Dictionary& v) {
  if (!v.is_object()) return;
  customAttrs_ = v;
  record("custom_attrs", v);
}

}  // namespace kelvane
