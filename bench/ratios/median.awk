# The ratio scripts' median: of a[key, 1..n], with the lowest and highest left
# in the globals lo and hi. Prepended to each script's own awk program.
function median(a, key, n,    i, j, v, tmp) {
    for (i = 1; i <= n; i++) v[i] = a[key, i]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j-1] > v[j]; j--) { tmp = v[j]; v[j] = v[j-1]; v[j-1] = tmp }
    lo = v[1]; hi = v[n]
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
