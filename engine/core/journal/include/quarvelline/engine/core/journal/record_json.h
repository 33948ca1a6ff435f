#pragma once

// The JSON forms of journal rows, as run events and history pages show them. Every key is
// always present; an absent optional value and a non-finite number are written as null.

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/engine/core/broker/events.h"

namespace qv::engine::core::broker {

inline auto json_description(json::type_t<AccountEventKind>) {
  return json::enumeration<AccountEventKind>({{AccountEventKind::borrowed, "borrowed"},
                                              {AccountEventKind::repaid, "repaid"},
                                              {AccountEventKind::interest_charged, "interest_charged"},
                                              {AccountEventKind::margin_call, "margin_call"},
                                              {AccountEventKind::margin_call_cleared, "margin_call_cleared"},
                                              {AccountEventKind::liquidation, "liquidation"},
                                              {AccountEventKind::bankruptcy, "bankruptcy"}});
}

// {"sequence", "timestamp", "algorithm", "kind", "asset", "amount", "order", "assets",
//  "liabilities", "equity", "margin_level"}: the journal's seq is "sequence", its order_id
// "order"; an account without liabilities shows a null margin level.
inline auto json_description(json::type_t<AccountEvent>) {
  using E = AccountEvent;
  return json::record<E>("AccountEvent",                                   //
                         json::field("sequence", &E::seq),                 //
                         json::field("timestamp", &E::timestamp),          //
                         json::field("algorithm", &E::algorithm),          //
                         json::field("kind", &E::kind),                    //
                         json::optional_field("asset", &E::asset),         //
                         json::optional_field("amount", &E::amount),       //
                         json::optional_field("order", &E::order_id),      //
                         json::field("assets", &E::assets),                //
                         json::field("liabilities", &E::liabilities),      //
                         json::field("equity", &E::equity),                //
                         json::field("margin_level", &E::margin_level));
}

}  // namespace qv::engine::core::broker
