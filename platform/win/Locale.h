// The process locale settings: date, time and number formats the process
// uses where no culture applies. Filled with the French defaults the import
// tool assumes; the host may replace them from its configuration at start-up.
#pragma once

#include <array>

#include "platform/win/Text.h"

struct TFormatSettings {
  WideString CurrencyString = u"\u20AC";
  int CurrencyFormat = 3;  // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  int NegCurrFormat = 8;   // Windows' 16 negative forms; 8 is "-1 $"
  int CurrencyDecimals = 2;
  char16_t ThousandSeparator = u'\u00A0';
  char16_t DecimalSeparator = u',';
  char16_t DateSeparator = u'/';
  char16_t TimeSeparator = u':';
  char16_t ListSeparator = u';';
  WideString ShortDateFormat = u"dd/mm/yyyy";
  WideString LongDateFormat = u"dddd d mmmm yyyy";
  WideString TimeAMString = u"";
  WideString TimePMString = u"";
  WideString ShortTimeFormat = u"hh:nn";
  WideString LongTimeFormat = u"hh:nn:ss";
  std::array<WideString, 12> ShortMonthNames = {u"janv.", u"f\u00E9vr.", u"mars",  u"avr.", u"mai",  u"juin",
                                                u"juil.", u"ao\u00FBt",  u"sept.", u"oct.", u"nov.", u"d\u00E9c."};
  std::array<WideString, 12> LongMonthNames = {u"janvier",   u"f\u00E9vrier", u"mars",     u"avril",
                                               u"mai",       u"juin",         u"juillet",  u"ao\u00FBt",
                                               u"septembre", u"octobre",      u"novembre", u"d\u00E9cembre"};
  // 1 = Sunday .. 7 = Saturday, stored from index 0.
  std::array<WideString, 7> ShortDayNames = {u"dim.", u"lun.", u"mar.", u"mer.", u"jeu.", u"ven.", u"sam."};
  std::array<WideString, 7> LongDayNames = {u"dimanche", u"lundi",    u"mardi", u"mercredi",
                                            u"jeudi",    u"vendredi", u"samedi"};
  int TwoDigitYearCenturyWindow = 50;
};

// The process's settings. Written at start-up only; read everywhere.
TFormatSettings& FormatSettings();
