#pragma once

// Reaches the private path and name operations of RTSCoproHelper from tests,
// without anything in the module: an explicit instantiation may name a
// private member, and the friend function it defines hands the member
// pointer out.
//
//   (helper.*privateMember(SetFwPathTag{}))(text)
#include <cstdint>

#include "RTSCoproHelper.h"

template <typename Tag, typename Tag::type Member>
struct PrivateAccess {
    friend typename Tag::type privateMember(Tag) { return Member; }
};

#define RTS_PRIVATE_MEMBER(TagName, member)                   \
    struct TagName {                                          \
        using type = std::int32_t (RTSCoproHelper::*)(char*); \
        friend type privateMember(TagName);                   \
    };                                                        \
    template struct PrivateAccess<TagName, &RTSCoproHelper::member>

RTS_PRIVATE_MEMBER(GetFwPathTag, Copro_getFwPath);
RTS_PRIVATE_MEMBER(SetFwPathTag, Copro_setFwPath);
RTS_PRIVATE_MEMBER(GetFwNameTag, Copro_getFwName);
RTS_PRIVATE_MEMBER(SetFwNameTag, Copro_setFwName);

#undef RTS_PRIVATE_MEMBER
