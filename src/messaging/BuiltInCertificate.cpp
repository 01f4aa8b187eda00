// The client certificate the SDK presents to the message broker: a development pair (an RSA
// key and a certificate issued by the Kelvane SDK development CA, whose certificate is
// tools/test_broker/development-ca.pem), packed as PKCS#12 with the empty password.
// A deployment replaces it with "brokerClientCertificate" in KelvaneConfig.

#include "messaging/BrokerSettings.h"

namespace kelvane::detail {

// Returns a pointer to a string literal. It has static storage, so callers may keep it for the
// life of the program without copying or freeing it.
const char* builtInClientCertificate() {
  // The compiler joins the adjacent literals into one string with no separators. brokerSettings
  // decodes it only when "brokerClientCertificate" is not a string in the configuration, and a
  // failed decode there stops the settings with "not Base64".
  return
    "MIIJjwIBAzCCCUUGCSqGSIb3DQEHAaCCCTYEggkyMIIJLjCCA6IGCSqGSIb3DQEHBqCCA5MwggOPAgEAMIIDiAYJKoZIhvcN"
    "AQcBMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAiwJdpe8cdrfwICCAAwDAYIKoZIhvcNAgkFADAdBglghkgBZQME"
    "ASoEEFjxmcY3jzkWI6dvNJnGZmeAggMgFzL2CWPaumzmJ9omxafeXZhmDIL8k/jfRSJehPVSaf41BnvpSBre3e5Uq9qagyz7"
    "HjjZhneOVYOU+fIlJwG7KM4mx6Q3Tq36yrrE4q84lEkV7xnEnUVHeaXSMnh3rlAnpZKzIWWwynL2VMyB6PV/62z2g0ixl6U+"
    "7N+6iQ4KQb0o0UzTrtWpx6qxyUFHcMF9TFyuxWNHGO2wBI4n4mEFHKUDgWyBNuKKZUba7saO6xhZFh5IzJCEFIoMV+UFuM2A"
    "zeRxP2cEgEb4g5d428XSFnykwAM5fQN/cB1AacWATjW3GVwCoXfLV1/IZfpItklm5Qqf0aooHEf6IxuktmzYMMl1b+GTFvdA"
    "v11UO0Bvt6BY+2THmD5r9vDb1XgzxmtRWHL8ThepMg/mQla/cWLDcuBosDeR0nJgdK7+FXs/m4Hd18iXBuVer8uNVFLV40JE"
    "2eCngpAvHHIYRgAHGyD7h3NYwwex+RXyoXeicKjIEGWHMYKaUWzb1h1mZGFQVH4W1xkm0DlD5z+vSLYy2kVNxNn+slXfYLm2"
    "/KjUlleoumszT4vXXIpqi19p5+VGF3V6WIZWkSkTmd7YoXbIQta9O4xTJyfv4W+yayJF2YmzxTesnFKIb3AnGf5ULHzLOebF"
    "j5uYm70mQh0vsA6lWBEM71/Ipj8o/FydpIdEn2BIMs1MvOUzLqMSujhDSnAqrjjzYn+vnc1tX+jfZFWoIwkSykPxIDZRo8sg"
    "Ce3fDiaZP6GkV86ZKdmckBfcPNVk/yVPjnK+RgG7g+AEmT2J2e9+2B2J01XMM9vEPv9a998FshLBMd0SQZOLAFM5gufjjNTh"
    "4YSmXOiwrDvUMDKdwe/WjpKxWtj8QX9IoGp3bBzkdk1tq9st+aIDGgFb3po8nosfDZ+CocC/3N4wSgP4SUJ+xwCUbzOC3cM1"
    "dTeGHtDzReQUgHaq0h/OpX71s6JF3NdPiuZygXpT4h8XSuUvHtb0GZqHP++2TlG9fcTFgQW24RvDW0KQ6FrVGd5ovL4x9lAQ"
    "lofLWpuLwp0Dvc96nwplHF5KLUZ4a6Xqs8zW7a5eoDgwggWEBgkqhkiG9w0BBwGgggV1BIIFcTCCBW0wggVpBgsqhkiG9w0B"
    "DAoBAqCCBTEwggUtMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAj5mB7AoJAYbgICCAAwDAYIKoZIhvcNAgkFADAd"
    "BglghkgBZQMEASoEEGZ/zGDN4Ja/X2NUCnUJ/PgEggTQ7bpQPcAKrVMuIoX+PmqTs/e21uYZvXHS2AFkorlDu0E0qQS4/PEZ"
    "F0J6QJnOqsXuqBYDyIxiUk5w59fZ2S4bAZjVnmDk1WDHG3qwGmcLpPuJbuTfHbUT4heg4WQowkvwtsKPuAeHhvWHE+CX0hJE"
    "WTZ034Gpmf1kvbFgi6FH6tOk/VVUS0uMNbT3hacFbhSVun+jhGoWpZGx2FxfzW5HOUgZpZZVBOczvemmhNzONmdXJYowDiXp"
    "t+20yz/BFjsStC3iL5tq9w3luj/k83FSJASnuIu1jUuUsNHh2cqWQrawDms1mxNYJLORT+eIt5m+P/2sO/RlthAVjM9WNFL9"
    "kW67edV7mPBGHSX0unMPx7SkPScylDP2ZeKDy0c2ibpNL29bAeMCB6R21uuERU+h80swWBZnSW23LjrJAzhXFn6lzj6UGay7"
    "BsyP0uOK55pHjoN4vYnxGocGxv/Kyg2vArpCpnnBCPuhVIeXR2CorVLTZwTJ2UUI735OkscpZCLOulnD4C8ufKN7B82tT81H"
    "TGhRWDHisN5gmIcCMH+XCfV31EHRwjAzF4og2L7By2aIH958B6v+KO/EFTFfOIl5wwKwVV4iYDXLLSVEQqckUKkdNglBi0JP"
    "hMjiwI8OkEF0xIiBgSaGQ609GiL5YovYguysnXIAFgLFgpudyG/eK/WYr1cKhgRJfy9hfwe2pK9TZEniQnsGaOFjU3WhVIhG"
    "rsaRT7qWOcfhpdP+Uta12nwPk0ULtFUW6bxEoYP6DZXOgbv8vItU/iKlzNttyhmy/5zAe8nQfYUalM5+rEkzB5Sb5JUWH5ab"
    "1FUPYgUaZv7CJhoqcicGD7UBnZm6C0o9DoYJTGnTn4lOEHZ8+hbDEmvQgXGwRvc7v97J39t67DbFyaUTZhTHEHCOo/flfijv"
    "KnV5cG/uPnPeRZv+ChC8mDHTlM0puWUs4khA3hZkGUj/y4BXCyECsN8T5KcD9Y/z4wER6aCmSZ1rjCZCKgOXBgcY6orZ4kIA"
    "eQ0QS0B56oy0MJ1VdqZEuh7OL3xYj7jLCluwGmqJ2pI2x93XIozNosgng2xj06Nb+t9QtE18CC6lAhkm4Cwy0Q6tp+5pOMPI"
    "lz4/MmsTYGSGlU+r5Vt5W/zRQ/nSYBMX+HvYwqMgBojCgNzmrMhyVdghGgsCyThulJ4Kypn9n8zq60GJHXLigO0rtYNW6uqZ"
    "JTleH8IIUVyC7yyOdoUQDJaunGtUIBpjtBmSMUZZ0MmmblgsQfCDxccGGW0Pb7a2VwpuZDD8ymJ1eOlUj4FluHByYfXdDPNw"
    "FgRWRvpvg9xUhGF16L1LINTnh3QzkRphhPICKXE4/p1DVoovIw0oKHu9F+vYglJgqZiFBjHFNFNl2qdjO4ndOoaZgj0NGMMT"
    "VFs1V7P4ztkZEFJ/EgbWPTSDnOcIiZmJ7heWbvuukdjnZRhgvkksuHA+w0WT5Hff07y6+3Z/JFfg3la92tznL62TGQXejAaB"
    "jBPEFY9B+fwM5dvKzwsHOM4m1oJpzt0V4k4nxWt/6RF2VB5KRrLGNAcU2PI+qNnwnB2M5vG3sh/xgBvF/HH+Wuf8bI09Psfd"
    "LEql2CINrykfc0mGqiiYpNgQbQR7fdxdMRAyGXOjuf0m4EBc/TOtUQwxJTAjBgkqhkiG9w0BCRUxFgQUpnKypmFG6aVYtgM/"
    "FCZrZzNnQPcwQTAxMA0GCWCGSAFlAwQCAQUABCA2z2C5QfSGL6NJdQul+lwfSvSFdeiX4AsYpFvji+K+aQQIFen3pA3vHHYC"
    "AggA";
}

}  // namespace kelvane::detail
