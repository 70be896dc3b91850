# The batch's one way to refuse before anything is done: a refusal carries
# its line (or asks for the usage line), the run shows it and ends with the
# status for "nothing was done", having undone what it had started.
package Tezmor::Batch::Refusal;
use strict;
use warnings;
use Exporter qw(import);

our @EXPORT_OK = qw(refuse refuse_usage);

sub refuse { die bless { line => $_[0] }, __PACKAGE__; }
sub refuse_usage { die bless { usage => 1 }, __PACKAGE__; }

1;
