# Draws lab/measure's delays against the moment of the window at which the cut or the
# return fell. Usage: gnuplot -c measure.gp DIR TERM     (TERM: svg or png)
dir = ARG1
term = ARG2
if (term eq 'svg') {
    set terminal svg size 900,520 dynamic enhanced font 'sans,12' background rgb 'white'
    set output dir.'/measure.svg'
} else {
    set terminal pngcairo size 900,520 enhanced font 'sans,10'
    set output dir.'/measure.png'
}
stats dir.'/measure.dat' using 5 nooutput
w = STATS_max
set title sprintf('Delay of the verdict at the driver after a cut and after the return'. \
    ' (window %.2f s)', w)
set xlabel 'seconds since the last evaluation when the cut or return came (phase)'
set ylabel 'seconds until the verdict reached the driver'
set xrange [0:w]
set yrange [0:2.5 * w]
set grid
set key top right
plot w with lines dt 2 lc rgb '#888888' title 'one window', \
     2 * w with lines dt 2 lc rgb '#444444' title 'two windows', \
     dir.'/measure.dat' using 1:2 with points pt 11 ps 1.5 lc rgb '#D7263D' \
         title 'trouble after a cut', \
     dir.'/measure.dat' using 3:4 with points pt 9 ps 1.5 lc rgb '#2E9E4F' \
         title 'good after the return'
