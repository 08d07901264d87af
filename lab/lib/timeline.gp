# Draws a lab run's timeline from the data that timeline.py wrote.
# Usage: gnuplot -c timeline.gp RUN_DIR TERM     (TERM: svg or png)
#
# Per line, from bottom to top:
#   - each request at the driver (up: good, down: trouble, cross: refused by the driver);
#   - a bar of what the service last reported (green good, red trouble, grey nothing yet,
#     pale: a line the service does not probe), with a thin strip inside it where the
#     driver still holds an older verdict after refusing a request;
#   - the faults (orange: the line is cut off, grey: it is not, purple: the driver refuses
#     its requests).

run = ARG1
term = ARG2
load run.'/plot.vars'
if (term eq 'svg') {
    set terminal svg size 1200,620 dynamic enhanced font 'sans,12' background rgb 'white'
    set output run.'/timeline.svg'
} else {
    set terminal pngcairo size 1200,620 enhanced font 'sans,10'
    set output run.'/timeline.png'
}

set title 'Scenario '.scenario.': line verdicts at the driver against injected faults'. \
    ' (seconds from the service start)' noenhanced
set xrange [0:xmax]
set yrange [-0.6:3.6]
set grid xtics lc rgb '#e0e0e0'
set xtics 5
set key below center horizontal reverse Left maxrows 2 samplen 1.5 width 2 font ',10'
set style fill solid 0.85 noborder
if (stop >= 0) { set arrow from stop, graph 0 to stop, graph 1 nohead dt 2 lc rgb '#555555' }
if (stop >= 0) { set label 'SIGTERM' at stop, graph 0.98 right offset -0.5,0 font ',9' }

plot run.'/plot-states.dat' using 1:2:3:4:5:6:7 with boxxyerror lc rgb variable notitle, \
     run.'/plot-driver.dat' using 1:2:3:4:5:6:7 with boxxyerror fs solid 1 border \
         lc rgb '#ffffff' lc rgb variable notitle, \
     run.'/plot-faults.dat' using 1:2:3:4:5:6:7 with boxxyerror lc rgb variable notitle, \
     run.'/plot-faults.dat' using 3:2:8 with labels left offset 0.3,0 font ',9' \
         tc rgb '#1a1a1a' noenhanced notitle, \
     run.'/plot-requests.dat' using 1:2:3:4 with points pt variable ps 1.4 \
         lc rgb variable notitle, \
     run.'/plot-notes.dat' using 1:2:3 with labels left font ',10' tc rgb '#777777' notitle, \
     keyentry with boxes fc rgb '#2E9E4F' title 'reported good', \
     keyentry with boxes fc rgb '#D7263D' title 'reported trouble', \
     keyentry with boxes fc rgb '#C8C8C8' title 'no verdict yet', \
     keyentry with boxes fc rgb '#F18F01' title 'fault: line cut off', \
     keyentry with boxes fc rgb '#8A94A6' title 'fault: line still works', \
     keyentry with boxes fc rgb '#7B4FB0' title 'driver refuses', \
     keyentry with points pt 9 lc rgb '#2E9E4F' title 'request: good', \
     keyentry with points pt 11 lc rgb '#D7263D' title 'request: trouble', \
     keyentry with points pt 2 lc rgb '#555555' title 'request refused', \
     keyentry with boxes fc rgb '#ffffff' fs solid 1 border lc rgb '#2E9E4F' \
         title 'strip: driver still holds'
