#!/usr/bin/perl
# man-roff.pl IN OUT: the roff go-md2man wrote (IN), made to render as a reader expects (OUT):
# - left-adjusted and never hyphenated, since a hyphen groff inserts breaks an option or file
#   name in two;
# - every "-" of the text a real hyphen-minus, so options and commands copied from the page work;
# - a break point after each Chinese character, which groff does not know it may break after (a
#   long line would run past the page), but none before closing or after opening punctuation;
# - a source line break between two Chinese characters joined without the blank roff would put
#   there.
use strict;
use warnings;
use utf8;

die "usage: man-roff.pl IN OUT\n" unless @ARGV == 2;
open(my $in, '<:encoding(UTF-8)', $ARGV[0]) or die "$ARGV[0]: $!\n";
my @lines = <$in>;
close($in);

my $chinese = qr/[\p{Han}\p{InCJKSymbolsAndPunctuation}\p{InHalfwidthAndFullwidthForms}]/;
sub is_text { return $_[0] !~ /^[.']/ && $_[0] !~ /^\s*$/; }

open(my $out, '>:encoding(UTF-8)', $ARGV[1]) or die "$ARGV[1]: $!\n";
for my $i (0 .. $#lines) {
    my $line = $lines[$i];
    if (!is_text($line)) {
        print $out $line;
        print $out ".ad l\n.nh\n" if $line =~ /^\.TH /;
        next;
    }
    my $next = $i < $#lines ? $lines[$i + 1] : '';
    my $joined = $line =~ /$chinese\n\z/ && is_text($next) && $next =~ /^$chinese/;
    $line =~ s/-/\\-/g;
    $line =~ s/($chinese)/$1\\:/g;
    $line =~ s/\\:(?=[，。、；：）」』！？》〉】])//g;
    $line =~ s/([（「『《〈【])\\:/$1/g;
    $line =~ s/\n\z/\\c\n/ if $joined;
    print $out $line;
}
close($out) or die "$ARGV[1]: $!\n";
