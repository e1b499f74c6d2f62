#!/usr/bin/perl
# man-roff.pl IN OUT: the roff go-md2man wrote (IN), made to render as a reader expects (OUT): left-adjusted and never hyphenated, since a hyphen groff inserts breaks an option or
# file name in two; every "-" of the text a real hyphen-minus, so options and commands copied
# from the page work; and a break point after each Chinese character, which groff does not know
# it may break after (a long line would run past the page), but none before closing punctuation
# or after opening punctuation.
use strict;
use warnings;
use utf8;

die "usage: man-roff.pl IN OUT\n" unless @ARGV == 2;
open(my $in, '<:encoding(UTF-8)', $ARGV[0]) or die "$ARGV[0]: $!\n";
open(my $out, '>:encoding(UTF-8)', $ARGV[1]) or die "$ARGV[1]: $!\n";
while (my $line = <$in>) {
    if ($line =~ /^[.']/) {
        print $out $line;
        print $out ".ad l\n.nh\n" if $line =~ /^\.TH /;
        next;
    }
    $line =~ s/-/\\-/g;
    $line =~ s/([\p{Han}\p{InCJKSymbolsAndPunctuation}\p{InHalfwidthAndFullwidthForms}])/$1\\:/g;
    $line =~ s/\\:(?=[，。、；：）」』！？》〉】])//g;
    $line =~ s/([（「『《〈【])\\:/$1/g;
    print $out $line;
}
close($out) or die "$ARGV[1]: $!\n";
