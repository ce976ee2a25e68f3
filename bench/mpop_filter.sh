#!/bin/sh
# Header filter for mpop: the message's header arrives on standard input. Exit 1 makes mpop
# delete the message without downloading it, exit 2 leaves it on the server. mpop gives the
# filter no message size, so only the subject can be judged here.
subject=
cr=$(printf '\r')
while IFS= read -r line; do
  line=${line%"$cr"}
  case $line in
    [Ss][Uu][Bb][Jj][Ee][Cc][Tt]:*) [ -z "$subject" ] && subject=${line#*:} ;;
  esac
done
case $subject in
  *"Re: That movie"* | *"Re: Wicked screensaver"* | *"Re: Your application"* | \
  *"Re: Approved"* | *"Re: My details"* | *"Re: Details"* | *"Your details"* | \
  *"Thank you!"* | *"Mail delivery failed:"* | *"=?iso-8859-1?Q?Re:_Details?="*)
    exit 1 ;;
esac
exit 2
