#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

namespace {

namespace Numbers = sonalith::MandarinNumberNormalizer;

TEST(MandarinNumberNormalizer, RewriteSteps) {
  struct Case {
    const char* text;
    const char* normalized;
  };
  const Case cases[] = {
      {"2024年3月5号", "二零二四年三月五日"},
      {"2024年3月5日", "二零二四年三月五日"},
      {"2024年12月", "二零二四年十二月"},
      {"2024-03-05", "二零二四年三月五日"},
      {"2024/3/5", "二零二四年三月五日"},
      {"1998年", "一九九八年"},
      {"12:30:45", "十二点三十分四十五秒"},
      {"08:05", "八点五分"},
      {"12:00", "十二点"},
      {"¥12.50", "十二点五元"},
      {"￥3", "三元"},
      {"$3", "三美元"},
      {"€1.5", "一点五欧元"},
      {"£20", "二十英镑"},
      {"12.5%", "百分之十二点五"},
      {"50%", "百分之五十"},
      {"3/4", "四分之三"},
      {"3.14", "三点一四"},
      {"2024", "二千零二十四"},
      {"12345678901", "一百二十三亿四千五百六十七万八千九百零一"},
      {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
      {"99999999999999999999", "99999999999999999999"},
      {"3.0", "三"},
      {"3.05", "三点零五"},
      {"0.5", "零点五"},
      {"-5", "负五"},
      // A step-3 date needs a word boundary after the day; Han characters are word characters.
      {"2024-03-051", "二千零二十四-三-五十一"},
      {"2024-03-05是", "二千零二十四-三-五是"},
      {"我有2个苹果", "我有两个苹果"},
      {"没有数字。", "没有数字。"},
      {"", ""},
      // Full-width digits match the patterns but are no ASCII integer for the cardinal reading.
      {"２０２４年", "二零二四年"},
      {"１２", "１２"},
      // As a speaker reads them: a thousands separator is part of the number, a sign is said, two
      // that counts is 两, and a mobile number is read digit by digit.
      {"1,000", "一千"},
      {"一共1,234元", "一共一千二百三十四元"},
      {"来了10,000人", "来了一万人"},
      {"1,234,567", "一百二十三万四千五百六十七"},
      {"¥1,234.50", "一千二百三十四点五元"},
      {"1,2,3", "一,二,三"},  // a list, no separator
      {"12,34", "十二,三十四"},
      {"今天-5度", "今天零下五度"},
      {"气温−3.5度", "气温零下三点五度"},
      {"下降了-2%", "下降了负百分之二"},
      {"5-10个", "五-十个"},  // between two numbers it is no sign
      {"B-52", "B-五十二"},
      {"2个", "两个"},
      {"下午2点", "下午两点"},
      {"他2岁了", "他两岁了"},
      {"涨了2倍", "涨了两倍"},
      {"2小时", "两小时"},
      {"第2个", "第二个"},
      {"2月", "二月"},
      {"12个", "十二个"},
      {"2.5倍", "二点五倍"},
      {"2:00", "两点"},
      {"下午2:30", "下午两点三十分"},
      {"02:15:30", "两点十五分三十秒"},
      {"13800138000", "幺三八零零幺三八零零零"},
      {"请打15912345678。", "请打幺五九幺二三四五六七八。"},
  };
  for (const auto& c : cases) EXPECT_EQ(Numbers::normalize(c.text), c.normalized) << c.text;
}

TEST(MandarinNumberNormalizer, CardinalReadings) {
  struct Case {
    int64_t value;
    const char* reading;
  };
  const Case cases[] = {
      {0, "零"},
      {10, "十"},
      {15, "十五"},
      {20, "二十"},
      {101, "一百零一"},
      {110, "一百一十"},
      {1005, "一千零五"},
      {1010, "一千零一十"},
      {10010, "一万零一十"},
      {20000, "二万"},
      {100000, "十万"},
      {100012, "十万零一十二"},
      {10000001, "一千万零一"},
      {100000001, "一亿零一"},
      {100001000, "一亿一千"},
      {1000000000000, "一兆"},
      {9999999999999999, "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
      {10000000000000000, "一零零零零零零零零零零零零零零零零"},
      {-5, "负五"},
      {-10, "负十"},
      // The smallest value: its magnitude is read unsigned, digit by digit.
      {std::numeric_limits<int64_t>::min(), "负九二二三三七二零三六八五四七七五八零八"},
      {std::numeric_limits<int64_t>::max(), "九二二三三七二零三六八五四七七五八零七"},
  };
  for (const auto& c : cases) EXPECT_EQ(Numbers::cardinal(c.value), c.reading) << c.value;
}

TEST(MandarinNumberNormalizer, DecimalAndDigitReadings) {
  struct Case {
    const char* text;
    const char* decimal;
    const char* digits;
  };
  const Case cases[] = {
      {"3.0", "三", "三点零"},
      {"3.00", "三", "三点零零"},
      {"3.50", "三点五", "三点五零"},
      {"0.05", "零点零五", "零点零五"},
      {"12", "十二", "一二"},
      {".5", "点五", "点五"},
      {"7.", "七", "七点"},
      {"-2.5", "负二点五", "负二点五"},
      {"99999999999999999999.5", "九九九九九九九九九九九九九九九九九九九九点五",
       "九九九九九九九九九九九九九九九九九九九九点五"},
      {"١٢", "一二", "一二"},  // other scripts' decimal digits
      {"a〇b", "零", "零"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Numbers::decimal(c.text), c.decimal) << c.text;
    EXPECT_EQ(Numbers::digitString(c.text), c.digits) << c.text;
  }
}

}  // namespace
