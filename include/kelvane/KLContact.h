#pragma once

#include <optional>
#include <string>

#include "kelvane/Types.h"

namespace kelvane {

/// The contact's profile as the host fills it: a value. Every setter also records its value,
/// under its JSON key, in the object's dictionary form; getAsDictionary returns it (null before
/// any setter ran on this object). Two objects never share what they were given. Dates are
/// written in the device's time zone: "yyyy-MM-dd'T'HH:mm:ssZZZZZ" for sign-up, "yyyy-MM-dd"
/// for the birthday.
class KELVANE_API KLContact {
 public:
  const std::optional<Date>& signUpAt() const { return signUpAt_; }
  void setSignUpAt(Date v);
  const std::optional<std::string>& firstName() const { return firstName_; }
  void setFirstName(const std::string& v);
  const std::optional<std::string>& lastName() const { return lastName_; }
  void setLastName(const std::string& v);
  const std::optional<std::string>& nickname() const { return nickname_; }
  void setNickname(const std::string& v);
  const std::optional<std::string>& emailAddress() const { return emailAddress_; }
  void setEmailAddress(const std::string& v);
  const std::optional<std::string>& mobilePhone() const { return mobilePhone_; }
  void setMobilePhone(const std::string& v);
  const std::optional<std::string>& gender() const { return gender_; }
  void setGender(const std::string& v);
  const std::optional<Date>& birthday() const { return birthday_; }
  void setBirthday(Date v);
  const std::optional<std::string>& ageGroup() const { return ageGroup_; }
  void setAgeGroup(const std::string& v);
  const std::optional<std::string>& country() const { return country_; }
  void setCountry(const std::string& v);
  const std::optional<std::string>& language() const { return language_; }
  void setLanguage(const std::string& v);
  const Dictionary& customAttrs() const { return customAttrs_; }
  /// A JSON object; anything else is ignored.
  void setCustomAttrs(const Dictionary& v);

  /// The fields set on this object under their JSON keys, or null before its first setter call.
  Dictionary getAsDictionary() const { return dictionary_; }

 private:
  std::optional<Date> signUpAt_, birthday_;
  std::optional<std::string> firstName_, lastName_, nickname_, emailAddress_, mobilePhone_, gender_, ageGroup_,
      country_, language_;
  Dictionary customAttrs_;
  Dictionary dictionary_;

  void record(const char* key, Dictionary value);
};

}  // namespace kelvane
