#!/usr/bin/python3
"""Prints the calendar tables of utils_test.cpp, computed with Python's
datetime and calendar modules as an independent oracle. Run once and paste."""
import calendar
import datetime

EPOCH = datetime.date(1997, 1, 1)
DAYS = [1, 2, 58, 59, 364, 365, 1154, 1155, 1500, 4017, 9999, 20000, 30000]

print("// day number, year, month, day, weekday (0 = Monday), days in month")
for n in DAYS:
    d = EPOCH + datetime.timedelta(days=n)
    print("    {%d, %d, %d, %d, %d, %d}," % (n, d.year, d.month, d.day, d.weekday(),
                                          calendar.monthrange(d.year, d.month)[1]))

print("// year, month, day, hour, minute, second, seconds since 1999-01-01 00:00")
TIMES = [(1999, 1, 1, 0, 0, 0), (1999, 12, 31, 23, 59, 59), (2000, 2, 29, 12, 0, 0),
         (2000, 3, 1, 0, 0, 1), (2024, 7, 15, 8, 30, 5), (2079, 12, 31, 0, 0, 0), (1998, 6, 1, 0, 0, 0)]
base = datetime.datetime(1999, 1, 1)
for t in TIMES:
    s = int((datetime.datetime(*t) - base).total_seconds())
    print("    {%d, %d, %d, %d, %d, %d, %dLL}," % (t + (s,)))
