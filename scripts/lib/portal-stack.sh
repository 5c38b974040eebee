# Sourced by scripts/demo and bench/stack: the service behind the real portal frontend on a private,
# headless GNOME desktop, and a program run as the one admitted application. Needs root (a cgroup,
# a mount namespace). The caller sets `work` (a scratch directory, removed by the caller) and calls
# portal_stack_down on exit.

portal_stack_service=
portal_stack_frontend=
portal_stack_cgroup=
portal_stack_cgroups=()

# wait_until WHAT COMMAND...: polls COMMAND for at most 10 seconds.
wait_until() {
	local what=$1 i
	shift
	for ((i = 0; i < 500; i++)); do
		"$@" >/dev/null 2>&1 && return 0
		sleep 0.02
	done
	echo "$0: no $what within 10 s" >&2
	return 1
}

# portal_stack_up PREFIX MONITORS: PipeWire, WirePlumber and headless Mutter with MONITORS virtual
# monitors on a private session bus (exported to the caller's environment), the service installed
# in PREFIX, then the frontend reading the portal file from there, and the admitted application's
# cgroup. Logs go to $work.
portal_stack_up() {
	local prefix=$1 monitors=$2 stack_env cgroot part
	# Below the cgroup2 hierarchy, also on machines that mount it beside version 1 hierarchies.
	cgroot=$(awk '$3 == "cgroup2" {print $2; exit}' /proc/mounts)
	if [[ -z $cgroot ]]; then
		echo "$0: no cgroup2 hierarchy in /proc/mounts" >&2
		return 1
	fi
	portal_stack_cgroup=$cgroot
	for part in system.slice tarvine-kelvaron.service; do
		portal_stack_cgroup=$portal_stack_cgroup/$part
		if [[ ! -d $portal_stack_cgroup ]]; then
			mkdir "$portal_stack_cgroup"
			portal_stack_cgroups+=("$portal_stack_cgroup")
		fi
	done

	stack_env=$(scripts/gnome-stack start "$work/stack" --monitors "$monitors")
	set -a
	eval "$stack_env"
	set +a
	unset DISPLAY WAYLAND_DISPLAY

	"$prefix/libexec/xdg-desktop-portal-tarvine" 2>"$work/service.log" &
	portal_stack_service=$!
	wait_until "ready service" grep -q "portal backend ready" "$work/service.log"

	# The frontend picks its backends when it starts, so it comes after the service.
	XDG_DESKTOP_PORTAL_DIR=$prefix/share/xdg-desktop-portal/portals XDG_CURRENT_DESKTOP=GNOME \
		GSETTINGS_BACKEND=memory /usr/libexec/xdg-desktop-portal >"$work/frontend.log" 2>&1 &
	portal_stack_frontend=$!
	wait_until "screen-cast portal from the frontend" dbus-send --session --print-reply \
		--dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
		org.freedesktop.DBus.Properties.Get \
		string:org.freedesktop.portal.ScreenCast string:AvailableSourceTypes
}

# run_admitted PROGRAM ARGS...: runs PROGRAM as the admitted application: in the cgroup
# /system.slice/tarvine-kelvaron.service and from /usr/share/tarvine-kelvaron/tarvine-kelvaron,
# which exists only in the program's own mount namespace, where a read-only overlay adds it to
# /usr/share: nothing is written below /usr.
run_admitted() {
	local program=$1
	shift
	mkdir -p "$work/layer/tarvine-kelvaron"
	cp "$program" "$work/layer/tarvine-kelvaron/tarvine-kelvaron"
	(
		echo "$BASHPID" >"$portal_stack_cgroup/cgroup.procs"
		exec unshare --mount --propagation private sh -c \
			'mount -t overlay overlay -o "lowerdir=$0:/usr/share" /usr/share &&
			 exec /usr/share/tarvine-kelvaron/tarvine-kelvaron "$@"' \
			"$work/layer" "$@"
	)
}

# Stops what portal_stack_up and run_admitted started, newest first; safe to run twice.
portal_stack_down() {
	local pid i
	for pid in $portal_stack_frontend $portal_stack_service; do
		kill -TERM "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	done
	portal_stack_frontend= portal_stack_service=
	if [[ -d $work/stack ]]; then scripts/gnome-stack stop "$work/stack" 2>/dev/null || true; fi
	for ((i = ${#portal_stack_cgroups[@]} - 1; i >= 0; i--)); do
		rmdir "${portal_stack_cgroups[i]}" 2>/dev/null || true
	done
	portal_stack_cgroups=()
}
