#pragma once
// The date-input library, loaded at run time by name (libvordex.so) like the original
// DLL. Each function shows a modal dialog at the given screen position and returns a
// text of at most 255 characters: the date as "yyyymmdd" ("yyyymm" for the month
// calendar), empty when the user cancelled; never an invalid date. The returned text
// stays valid until the same function is called again from the same thread.
//
// ShowCalendar   calendar opening at the month after the date last entered under the
//                registry key given as text (today's month when there is none)
// ShowCalendar2  calendar opening on today's month (text: the registry key)
// ShowDyginpEX   typed entry in the era calendar, "450207" or "S450207" for 昭和45年2月7日
//                (text: today as "yyyymmdd", which picks the era offered first)
// ShowDysinp     typed entry "yyyymmdd" or "yymmdd" (text: the registry key)
// ShowMonCalendar  year and month
extern "C" {
const char* ShowCalendar(int x, int y, const char* text);
const char* ShowCalendar2(int x, int y, const char* text);
const char* ShowDyginpEX(int x, int y, const char* text);
const char* ShowDysinp(int x, int y, const char* text);
const char* ShowMonCalendar(int x, int y);
}
