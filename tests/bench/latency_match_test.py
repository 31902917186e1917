#!/usr/bin/env python3
"""The latency benchmark's matching of port-9999 frames, page draws and their grab times
(bench/latency/latency.py), on small made-up runs."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench",
                                "latency"))
import latency  # noqa: E402

MS = 1_000_000  # nanoseconds


def poll(number, captured_ms, length, crc):
    """A long-polled frame as latency_clients.py prints it (received 1 ms after its grab)."""
    return (number, captured_ms * 1000, (captured_ms + 1) * MS, length, crc)


class MatchPort(unittest.TestCase):
    # Frames 1 and 65 have the same bytes (the pattern's next turn, 2.1 s later); 2 is other.
    POLLS = [poll(1, 1_000, 500, 11), poll(2, 1_033, 600, 22), poll(65, 3_133, 500, 11)]

    def test_cases(self):
        cases = [
            # (port reads: received ms, length, crc), expected (number, ms), unmatched
            ("a frame right after its grab", [(1_010, 500, 11)], [(1, 10.0)], 0),
            ("the same bytes a turn later: the later grab", [(3_150, 500, 11)], [(65, 17.0)], 0),
            ("bytes no poll saw", [(1_040, 700, 33)], [], 1),
            ("same length, other bytes", [(1_040, 600, 99)], [], 1),
            ("arrived before any grab of its bytes", [(999, 600, 22)], [], 1),
            ("only a turn-old grab of its bytes", [(2_500, 500, 11)], [], 1),
            ("in order of arrival", [(1_040, 600, 22), (3_140, 500, 11)], [(2, 7.0), (65, 7.0)], 0),
        ]
        for name, reads, expected, unmatched in cases:
            with self.subTest(name):
                matched, missed = latency.match_port(
                    self.POLLS, [(ms * MS, length, crc) for ms, length, crc in reads])
                self.assertEqual([(n, round(ms, 3)) for n, ms in matched], expected)
                self.assertEqual(missed, unmatched)

    def test_first_arrivals_keep_each_frame_once(self):
        first, repeats = latency.first_arrivals([(5, 4.0), (5, 9.0), (6, 3.0), (5, 20.0)])
        self.assertEqual(first, [(5, 4.0), (6, 3.0)])
        self.assertEqual(repeats, 2)


class MatchDraws(unittest.TestCase):
    def test_draws_take_the_polled_grab_of_their_number(self):
        polls = [poll(7, 2_000, 500, 1), poll(8, 2_033, 500, 2)]
        matched, missed = latency.match_draws(
            polls, [{"drawn": 8, "at": 2_083.5}, {"drawn": 9, "at": 2_100}])
        self.assertEqual(matched, [(8, 50.5)])
        self.assertEqual(missed, 1)


    def test_page_arrivals_name_each_request_by_the_next_ones_after(self):
        # Requests after 0, 3, 4, 4 (a 304 asks again after the same), then after 9: they got
        # frames 3, 4, (none), 9; the last one's frame is not known yet. Listed out of order.
        fetches = [{"fetched": 4, "at": 30}, {"fetched": 0, "at": 10}, {"fetched": 3, "at": 20},
                   {"fetched": 4, "at": 40}, {"fetched": 9, "at": 50}]
        self.assertEqual(latency.page_arrivals(fetches), {3: 10, 4: 20, 9: 40})


class Summaries(unittest.TestCase):
    def test_percentile_is_the_nearest_rank(self):
        hundred = list(range(100, 0, -1))  # 100 .. 1, unsorted on purpose
        for values, p, expected in [
            (hundred, 50, 50), (hundred, 99, 99), (hundred, 100, 100), ([3.0], 99, 3.0),
            ([1, 2], 50, 1), ([1, 2], 51, 2), (list(range(1, 301)), 99, 297),
        ]:
            with self.subTest(values=values[:3], p=p):
                self.assertEqual(latency.percentile(values, p), expected)

    def test_out_of_order_counts_a_frame_not_above_the_one_before(self):
        for numbers, expected in [([1, 2, 3], 0), ([1, 3, 2, 4], 1), ([4, 4], 1), ([], 0)]:
            with self.subTest(numbers=numbers):
                self.assertEqual(latency.out_of_order(numbers), expected)


if __name__ == "__main__":
    unittest.main()
