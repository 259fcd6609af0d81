set terminal svg size 800,480 dynamic enhanced font 'sans,12' background rgb 'white'
set output 'latency.svg'
set title "Wrenspeak: forward latency of direct messages against offered rate\n{/*0.8 2026-12-16 04:06 UTC, 2 cores, AMD EPYC, innodb\\_flush\\_log\\_at\\_trx\\_commit=1}"
set xlabel 'offered messages per second (open loop, 50 sender-recipient pairs)'
set ylabel 'send -> delivered latency (ms)'
set logscale y
set grid
set key top left
set xrange [0:*]
set arrow from 2672.4, graph 0 to 2672.4, graph 1 nohead dashtype 2 lc rgb 'gray40'
set label 'closed-loop maximum 2,672/s' at 2672.4, graph 0.95 right offset -0.5,0
set label 'database ceiling (Connector/C, same statements): 3,931/s' at graph 0.02, graph 0.05
plot 'latency.dat' using 1:3 with linespoints lw 2 pt 7 title 'p50', \
     'latency.dat' using 1:4 with linespoints lw 2 pt 5 title 'p99', \
     'latency.dat' using 1:5 with linespoints lw 2 pt 9 title 'p99.9'
