#!/usr/bin/python3
"""Reads a spreadsheet the console exported, as a spreadsheet user's program would.

Usage: read_xlsx.py FILE

Prints, one line each: every sheet's frozen cell ("SHEET freeze A2"), the width of each column
set ("SHEET width A 21", rounded down), and each cell of the first three rows with its type
("SHEET A2 s TEXT" for text, "SHEET A2 datetime 2026-03-10 14:30:00" for a date, "n" for numbers).
"""
import sys

from openpyxl import load_workbook


def main():
    book = load_workbook(sys.argv[1])
    for sheet in book.worksheets:
        print(f"{sheet.title} freeze {sheet.freeze_panes}")
        for letter, dimension in sorted(sheet.column_dimensions.items()):
            if dimension.width:
                print(f"{sheet.title} width {letter} {int(dimension.width)}")
        for row in sheet.iter_rows(min_row=1, max_row=3):
            for cell in row:
                if cell.value is None:
                    continue
                if cell.is_date:
                    print(f"{sheet.title} {cell.coordinate} datetime {cell.value:%Y-%m-%d %H:%M:%S}")
                else:
                    print(f"{sheet.title} {cell.coordinate} {cell.data_type} {cell.value}")


if __name__ == "__main__":
    main()
