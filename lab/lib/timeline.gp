# Draws a lab run's timeline from the data that timeline.py wrote.
# Usage: gnuplot -c timeline.gp RUN_DIR TERM     (TERM: svg or png)
#
# Per line, from bottom to top:
#   - the detection and recovery delays, written under the verdicts that end them;
#   - each request at the driver (up: good, down: trouble; open: refused by the driver);
#   - a bar of what the service last reported (green good, red trouble, grey nothing yet,
#     pale: a line the service does not probe), hatched in magenta where the driver still
#     holds "good" while the line is out;
#   - the faults, each kind its own colour, with its name;
#   - under a line that linedetect-check had findings to act on, their codes, where the
#     line's queries leave and how many frames its own link carried.
# The legend lists only what the picture shows.

run = ARG1
term = ARG2
load run.'/plot.vars'
if (term eq 'svg') {
    set terminal svg size 1200,680 dynamic enhanced font 'sans,12' background rgb 'white'
    set output run.'/timeline.svg'
} else {
    set terminal pngcairo size 1200,680 enhanced font 'sans,10'
    set output run.'/timeline.png'
}

set title 'Scenario '.scenario.': verdicts at the driver against injected faults'. \
    (window ne '' ? ' ('.window.')' : '') noenhanced
set xlabel "seconds from the service's start"
set ylabel 'WAN line as the service counts it (interface, mode, gateway file section)'
set ytics noenhanced nomirror
set xrange [0:xmax]
set yrange [-0.6:3.75]
set grid xtics lc rgb '#e0e0e0'
set xtics 5
set key below center horizontal reverse Left maxrows 3 samplen 1.5 width 2 font ',10'
set style fill solid 0.85 noborder
set style textbox opaque fc rgb 'white' border lc rgb '#C2185B' margins 2,1
stopcolour = (interrupted ne '') ? '#D7263D' : '#555555'
if (stop >= 0) {
    set arrow from stop, graph 0 to stop, graph 1 nohead dt 2 lw 1.5 lc rgb stopcolour
    set label stoplabel at stop, graph 0.98 right offset -0.5,0 font ',9' tc rgb stopcolour
}
if (interrupted ne '') {
    set object rectangle from stop, graph 0 to xmax, graph 1 behind \
        fc rgb '#f4f4f4' fs pattern 2 noborder
    set label interrupted at graph 0.5, graph 0.93 center font ',13' tc rgb '#D7263D' front
}

plot run.'/plot-states.dat' using 1:2:3:4:5:6:7 with boxxyerror lc rgb variable notitle, \
     run.'/plot-held.dat' using 1:2:3:4:5:6 with boxxyerror fs pattern 4 border \
         lc rgb '#C2185B' fc rgb '#C2185B' lw 2 notitle, \
     run.'/plot-held.dat' using 1:2:8 with labels boxed center font ',10' \
         tc rgb '#C2185B' noenhanced notitle, \
     run.'/plot-faults.dat' using 1:2:3:4:5:6:7 with boxxyerror lc rgb variable notitle, \
     run.'/plot-faults.dat' using 9:2:8:10 with labels left offset 0.3,0 font ',9' \
         tc rgb variable noenhanced notitle, \
     run.'/plot-requests.dat' using 1:2:3:4 with points pt variable ps 1.4 lw 1.5 \
         lc rgb variable notitle, \
     run.'/plot-delays.dat' using 1:2:($4 == 1 ? stringcolumn(3) : '') with labels right \
         font ',9' tc rgb '#1a1a1a' noenhanced notitle, \
     run.'/plot-delays.dat' using 1:2:($4 == 0 ? stringcolumn(3) : '') with labels left \
         font ',9' tc rgb '#1a1a1a' noenhanced notitle, \
     run.'/plot-notes.dat' using 1:2:3 with labels left font ',10' tc rgb '#777777' notitle, \
     run.'/plot-preflight.dat' using 1:2:3 with labels boxed left font ',10' \
         tc rgb '#C2185B' noenhanced notitle, \
     @keys
